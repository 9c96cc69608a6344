// A codec module of another interface version than the programs', for the tests of loading it.
#include "imageio/FPMOpenImageIOCodec.h"

extern "C" __attribute__((visibility("default"))) const FPMOpenImageIOCodecTable *KartovelOpenImageIOCodec(void)
{
    static FPMOpenImageIOCodecTable sTable = {};
    sTable.version = kFPMOpenImageIOCodecVersion + 1;
    sTable.size = sizeof sTable;
    return &sTable;
}
