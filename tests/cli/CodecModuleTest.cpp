// The codecs of every format but PNG live in a module that kartovel loads the first time a file
// needs it, from the folder its RUNPATH names relative to the program. These tests run a copy of
// the program in a folder of their own, beside no module, a module of another version or a file
// that is no module, and beside the real module.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "KartovelProcess.h"
#include "imageio/FPMOpenImageIOCodec.h"

namespace fs = std::filesystem;

namespace {

// A copy of kartovel at the same place relative to its module folder as the built one.
class CodecModuleTest : public testing::Test {
protected:
    void SetUp() override
    {
        const fs::path binary = KARTOVEL_BINARY, module = KARTOVEL_CODEC_MODULE;
        const fs::path relative = module.parent_path().lexically_relative(binary.parent_path());
        // Deep enough for the relative path to stay inside the temporary directory.
        const fs::path programs = fs::path(_directory.Path()) / "a" / "b" / "c" / "bin";
        fs::create_directories(programs);
        _program = (programs / binary.filename()).string();
        fs::copy_file(binary, _program);
        _moduleDirectory = (programs / relative).lexically_normal();
        ASSERT_EQ(_moduleDirectory.string().rfind(_directory.Path(), 0), 0u) << _moduleDirectory;
        fs::create_directories(_moduleDirectory);
        _modulePath = (_moduleDirectory / module.filename()).string();

        // The inputs, written by the built program with its module.
        ASSERT_EQ(RunKartovel({"-Q", "-g", "g", "-S", "32", "-o", "l", File("grid.tif")}).exitStatus, 0);
        ASSERT_EQ(RunKartovel({"-Q", "-g", "g", "-S", "32", "-o", "l", File("grid.png")}).exitStatus, 0);
    }

    KartovelResult RunCopy(const std::vector<std::string> &arguments, std::vector<std::string> environment = {})
    {
        KartovelRunOptions options;
        options.program = _program;
        options.environment = std::move(environment);
        return RunKartovel(arguments, options);
    }

    std::string File(const std::string &name) const { return _directory.File(name); }

    TemporaryDirectory _directory;
    std::string _program, _modulePath;
    fs::path _moduleDirectory;
};

// Without a module it can load, the copy says why for every file that needs one, and exits 1.
TEST_F(CodecModuleTest, ACodecModuleThatCannotBeLoadedIsNamedWithTheReason)
{
    const std::string other = KARTOVEL_OTHER_VERSION_CODEC_MODULE;
    const struct {
        const char *module;  // "": none; "text": a file that is not a module; otherwise a file to copy
        std::string reason;
    } modules[] = {
        {"", _modulePath + ": cannot open shared object file: No such file or directory"},
        {"text", _modulePath + ": invalid ELF header"},
        {other.c_str(), _modulePath + ": interface version " + std::to_string(kFPMOpenImageIOCodecVersion + 1) +
                            ", this program needs " + std::to_string(kFPMOpenImageIOCodecVersion)},
    };
    for (const auto &module : modules) {
        SCOPED_TRACE(module.module);
        fs::remove(_modulePath);
        if (std::string(module.module) == "text") {
            WriteFileBytes(_modulePath, std::string(256, 'x'));
        } else if (*module.module != '\0') {
            fs::copy_file(module.module, _modulePath);
        }
        const std::string because =
            ": the TIFF, JPEG, OpenEXR, HDR and WebP codecs could not be loaded (" + module.reason + ").\n";

        KartovelResult read = RunCopy({"-Q", "-i", "l", File("grid.tif"), "-S", "16", "-o", "l", File("out.png")});
        EXPECT_EQ(read.exitStatus, 1);
        EXPECT_EQ(read.standardError, "Could not load " + File("grid.tif") + because);
        EXPECT_FALSE(FileExists(File("out.png")));

        KartovelResult write = RunCopy({"-Q", "-g", "g", "-S", "16", "-o", "l", File("out.jpg")});
        EXPECT_EQ(write.exitStatus, 1);
        EXPECT_EQ(write.standardError, "Could not write " + File("out.jpg") + because);
        EXPECT_FALSE(FileExists(File("out.jpg")));

        // PNG needs no module: the same bytes as the built program's.
        KartovelResult png = RunCopy({"-Q", "-i", "l", File("grid.png"), "-S", "16", "-o", "m", File("copy.png")});
        EXPECT_EQ(png.exitStatus, 0) << png.standardError;
        EXPECT_EQ(png.standardError, "");
        ASSERT_EQ(RunKartovel({"-Q", "-i", "l", File("grid.png"), "-S", "16", "-o", "m", File("built.png")}).exitStatus,
                  0);
        EXPECT_EQ(ReadFileBytes(File("copy.png")), ReadFileBytes(File("built.png")));
    }

    // The environment names no folder to look in.
    fs::remove(_modulePath);
    const std::string library = "LD_LIBRARY_PATH=" + fs::path(KARTOVEL_CODEC_MODULE).parent_path().string();
    KartovelResult read =
        RunCopy({"-Q", "-i", "l", File("grid.tif"), "-S", "16", "-o", "l", File("out.png")}, {library});
    EXPECT_EQ(read.exitStatus, 1);
    EXPECT_NE(read.standardError.find("codecs could not be loaded (" + _modulePath + ": cannot open"),
              std::string::npos)
        << read.standardError;
}

// With the module in its place, the copy reads and writes the other formats as the built one does.
TEST_F(CodecModuleTest, TheModuleIsFoundRelativeToTheProgram)
{
    fs::copy_file(KARTOVEL_CODEC_MODULE, _modulePath);
    KartovelResult copy = RunCopy({"-Q", "-i", "l", File("grid.tif"), "-S", "16", "-o", "l", File("copy.exr")});
    EXPECT_EQ(copy.exitStatus, 0) << copy.standardError;
    ASSERT_EQ(RunKartovel({"-Q", "-i", "l", File("grid.tif"), "-S", "16", "-o", "l", File("built.exr")}).exitStatus, 0);
    EXPECT_EQ(ReadFileBytes(File("copy.exr")), ReadFileBytes(File("built.exr")));
}

}  // namespace
