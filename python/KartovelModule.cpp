// The Python module kartovel: the conversions of the command line on numpy arrays and files. A
// thin front end over the conversion chain: the options are read by the command line's parsers
// (ConversionOptions), an array becomes a pixel map (over the array's own memory where its layout
// is one the maps hold), the source is the conversion's, and the render is the projection's rows,
// made on the one worker pool into the returned array with the interpreter's lock released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "KartovelVersion.h"
#include "conversion/Conversion.h"
#include "conversion/ConversionOptions.h"
#include "conversion/CubeFaceFiles.h"
#include "imageio/FPMImageFile.h"
#include "pixmap/FPMGamma.h"
#include "pixmap/FPMQuantize.h"
#include "pixmap/FPMThreads.h"
#include "sources/ReadCube.h"

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------------------------------------
// Messages and errors

// What the core said while it worked: the lines of the failure as the command line prints them on
// standard error, the image file code's first error (the reason), and the warnings.
struct Messages {
    // Only messages that are not warnings land in lines, in the order they came, so the last one
    // is the line that sums up the failure. ConvertFile relies on that order when it takes the
    // reason from the end.
    std::vector<std::string> lines;
    std::string fileError;
    std::vector<std::string> warnings;

    // Joins the lines with a newline between them and none at the end, the form an exception's
    // text takes: "a" and "b" become "a", a newline, "b". No lines give an empty string, and the
    // warnings are left out.
    std::string Text() const
    {
        std::string text;
        for (const std::string &line : lines) {
            text += (text.empty() ? "" : "\n") + line;
        }
        return text;
    }
};

// The core ends its messages with a newline for a terminal. It is taken off here, however many
// there are, so that Text can put its own separators in and an exception's text does not end in a
// blank line.
std::string WithoutNewline(const char *message)
{
    std::string line = message;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// The core's message callback, with a Messages as its context. It touches C++ strings and no
// Python object, which is what allows the core to call it while the interpreter's lock is
// released, as Read, Write and ConvertFile do.
void KeepMessage(const char *message, FPMMessageKind kind, void *context)
{
    Messages *messages = static_cast<Messages *>(context);
    if (kind == kFPMMessageWarning) {
        messages->warnings.push_back(WithoutNewline(message));
        return;
    }
    // Only the first error is kept as the reason. Later ones tend to restate it in wider terms,
    // and RaiseFileError needs the bare reason to find its error number.
    if (messages->fileError.empty()) messages->fileError = WithoutNewline(message);
    messages->lines.push_back(WithoutNewline(message));
}

// The result borrows the pointer: messages has to outlive every call made with these diagnostics.
// The null in the middle is the progress callback, so work given these diagnostics tells no
// progress.
FPMDiagnostics Collect(Messages *messages) { return {KeepMessage, nullptr, messages}; }

// The error number whose text the reason is ("No such file or directory"), or 0 for a codec's
// reason: the core reports system errors by their text.
int ErrorNumberOfReason(const std::string &reason)
{
    // The core hands over text and no number, so the number is found by comparing the reason with
    // the text of each candidate in turn. "No such file or directory" matches at 2, ENOENT. A
    // codec's own wording matches none of them and falls through to 0.
    for (int error = 1; error < 134; error++) {
        char text[256];
        // The returned pointer is compared and not the buffer: this form of strerror_r may return
        // a string of its own and leave the buffer unwritten.
        if (reason == strerror_r(error, text, sizeof text)) return error;
    }
    return 0;
}

// Marked noreturn so that functions which end in a refusal, such as SourceOf, need no return value
// after it. pybind11 turns py::value_error into Python's ValueError.
[[noreturn]] void RaiseValueError(const std::string &message) { throw py::value_error(message); }

// OSError(errno, message) when the reason is the system's, OSError(message) otherwise.
[[noreturn]] void RaiseFileError(const std::string &message, const std::string &reason)
{
    const int error = ErrorNumberOfReason(reason);
    // The exception object is built by calling OSError itself, because it is the two-argument call
    // (number, message) that makes Python choose a subclass. With one argument the result stays a
    // plain OSError whose errno is None.
    py::object exception = error != 0 ? py::reinterpret_steal<py::object>(PyObject_CallFunction(
                                            PyExc_OSError, "is", error, message.c_str()))
                                      : py::reinterpret_steal<py::object>(
                                            PyObject_CallFunction(PyExc_OSError, "s", message.c_str()));
    // A null object means the call itself failed and Python's error is already set, so that error
    // is raised in place of the one being built.
    if (!exception) throw py::error_already_set();
    // OSError makes the subclass of the error number (FileNotFoundError for ENOENT).
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

// Has to run with the interpreter's lock held. PyErr_WarnEx returns nonzero when the caller's
// warning filters turn the warning into an exception. That exception then has to be raised at
// once, and the warnings after it are not given.
void Warn(const std::vector<std::string> &warnings)
{
    for (const std::string &warning : warnings) {
        if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) != 0) throw py::error_already_set();
    }
}

// ---------------------------------------------------------------------------------------------
// Progress, interruption and the interpreter's lock

// The progress of a render told on the calling thread, which holds no lock of the interpreter
// meanwhile: at most every 50 ms (and at the end) it takes the lock, lets the interpreter handle a
// signal (Ctrl-C raises KeyboardInterrupt there) and calls the caller's progress(done, total). An
// exception from either stops the render and is raised once the render has ended.
struct Watch {
    py::object progress; // None: no calls
    // Counted from the construction of the watch, so a render that takes less than 50 ms tells its
    // progress just once, at its end.
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    std::exception_ptr raised;

    // Returns whether the render should go on. Once an exception is held, further calls answer
    // false at once without taking the lock, so the first exception is the one kept and the
    // caller's function is not called again.
    bool Tell(uint64_t done, uint64_t total)
    {
        if (raised) return false;
        const auto now = std::chrono::steady_clock::now();
        // The test on done lets the last call through whatever the time, so the caller sees done
        // equal to total even when the previous call was 1 ms earlier.
        if (done < total && now - last < std::chrono::milliseconds(50)) return true;
        last = now;
        // The lock is declared outside the try so that it is still held in the handler: the
        // exception caught there may own Python objects. It is given back on return, before the
        // render goes on.
        py::gil_scoped_acquire lock;
        try {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            if (!progress.is_none()) progress(done, total);
        } catch (...) {
            // A C++ exception must not travel through the core's render code, which only knows a
            // true or false answer. It is parked here and rethrown by RaiseIfStopped, once the
            // render call has returned.
            raised = std::current_exception();
            return false;
        }
        return true;
    }

    // Raises what stopped the render, with the lock held.
    void RaiseIfStopped()
    {
        // The exchange empties the field before the throw, so the watch no longer holds the
        // exception while it travels, and a second call would do nothing.
        if (raised) std::rethrow_exception(std::exchange(raised, nullptr));
    }
};

// Keeps a run's messages as the command line prints them on standard error (its errors, the
// failure line last), while its render's progress goes to the watch.
struct RunMessages {
    Messages messages;
    // Borrowed, and null when FillArray is called without a watch. TellRunWatch does not test for
    // that: FillArray leaves the progress callback out in that case.
    Watch *watch;
};

// The message and progress callbacks of a run share one context pointer, which is a RunMessages.
// This one passes its messages part on to KeepMessage, which expects a Messages.
void KeepRunMessage(const char *message, FPMMessageKind kind, void *context)
{
    KeepMessage(message, kind, &static_cast<RunMessages *>(context)->messages);
}

bool TellRunWatch(uint64_t done, uint64_t total, void *context)
{
    return static_cast<RunMessages *>(context)->watch->Tell(done, total);
}

// ---------------------------------------------------------------------------------------------
// Arrays and pixel maps

// A pixel map released with the scope.
struct MapHolder {
    // Copying is deleted because two holders of one reference would release it twice. Declaring
    // the copy operations also leaves the type without a move, so a vector of holders has to be
    // made at its final length, as Convert does.
    FPMPixMapRef map = nullptr;
    MapHolder() = default;
    explicit MapHolder(FPMPixMapRef m) : map(m) {}
    MapHolder(const MapHolder &) = delete;
    MapHolder &operator=(const MapHolder &) = delete;
    ~MapHolder() { FPMRelease(&map); }
};

enum class Samples { k8, k16, kHalf, kFloat };

// Sets outSamples only when it returns true. Callers must test the result before they read the
// value, as MapOfArray and EncodingOf do.
bool SamplesOfDtype(const py::dtype &dtype, Samples *outSamples)
{
    if (dtype.is(py::dtype::of<uint8_t>())) {
        *outSamples = Samples::k8;
    } else if (dtype.is(py::dtype::of<uint16_t>())) {
        *outSamples = Samples::k16;
    } else if (dtype.is(py::dtype::of<float>())) {
        *outSamples = Samples::kFloat;
    } else if (dtype.is(py::dtype("float16"))) {
        *outSamples = Samples::kHalf;
    } else {
        return false;
    }
    return true;
}

// The tables of a compact map of codes: gamma 2.2 integer samples as the file readers take them
// (FPMCreateForSamples), or half floats, linear, with what is not light read as 0.
std::vector<float> SampleTables(Samples samples)
{
    const uint32_t levels = samples == Samples::k8 ? 256 : 65536;
    // One vector holds both tables: entries 0 to levels - 1 are for colour and the next levels
    // entries for alpha. MapOfArray finds the alpha table again by halving the length.
    std::vector<float> tables(2 * size_t(levels));
    if (samples == Samples::kHalf) {
        // numpy does the decoding of half floats: every 16-bit pattern is put in an array, looked
        // at as float16 and widened to float32, so that entry c is the value of the half with the
        // bits c. Code 0x3C00 gives 1.0.
        py::array_t<uint16_t> codes(levels);
        for (uint32_t code = 0; code < levels; code++) codes.mutable_at(code) = uint16_t(code);
        py::array_t<float> values = codes.attr("view")("float16").attr("astype")("float32");
        for (uint32_t code = 0; code < levels; code++) {
            const float value = values.at(code);
            // A comparison with NaN is false, so NaN falls to 0 along with the negatives, and
            // isfinite takes out infinity: 0xBC00, which is -1, and 0x7C00, which is infinity,
            // both read as 0. Alpha uses the same values as colour, since half floats are linear.
            tables[code] = tables[levels + code] = value >= 0.0f && std::isfinite(value) ? value : 0.0f;
        }
        return tables;
    }
    // A map of one pixel is made only for the tables the core builds with it. They are copied out
    // because the holder releases the map, to which they belong, at the end of this function.
    MapHolder sample(FPMCreateForSamples(FPMMakeSize(1, 1), levels, kFPMGammaSRGB, kFPMGammaLinear));
    const FPMStorageLayout layout = FPMGetStorageLayout(sample.map);
    if (layout.colourTable == nullptr) throw std::bad_alloc();
    std::copy(layout.colourTable, layout.colourTable + levels, tables.begin());
    std::copy(layout.alphaTable, layout.alphaTable + levels, tables.begin() + levels);
    return tables;
}

// Keeps the array whose memory a map is over until the map's last release.
void ReleaseArray(void *context)
{
    // The last release of a map may happen on a thread that does not hold the interpreter's lock,
    // and a reference count must not be changed without it. Taking the lock here also works when
    // the thread holds it already.
    py::gil_scoped_acquire lock;
    Py_DECREF(static_cast<PyObject *>(context));
}

std::string ShapeText(const py::array &array)
{
    return py::str(py::tuple(array.attr("shape"))).cast<std::string>();
}

// The four channels of a pixel from c channels: grey, grey and alpha, RGB, RGBA.
py::array AsFourChannels(const py::array &image, Samples samples)
{
    py::module_ np = py::module_::import("numpy");
    py::ssize_t channels = image.ndim() == 2 ? 1 : image.shape(2);
    // A two-dimensional grey image gets a third axis of length 1, so that the code below can index
    // every case with three axes.
    py::array pixels = image.ndim() == 2 ? py::array(image.attr("reshape")(image.shape(0), image.shape(1), 1)) : image;
    if (channels == 4) return np.attr("ascontiguousarray")(pixels);
    py::object opaque = samples == Samples::k8    ? py::int_(255)
                        : samples == Samples::k16 ? py::int_(65535)
                                                  : py::object(py::float_(1.0));
    // The new array starts out filled with the opaque value in all four channels, and colour is
    // then written over it. One or three channels therefore end up with full alpha without a step
    // of their own.
    py::object full = np.attr("full")(py::make_tuple(image.shape(0), image.shape(1), 4), opaque, image.dtype());
    const py::slice all{py::none(), py::none(), py::none()};
    auto channel = [&](py::ssize_t c) { return py::make_tuple(all, all, c); };
    auto slice = [&](py::ssize_t from, py::ssize_t to) {
        return py::make_tuple(all, all, py::slice(py::int_(from), py::int_(to), py::none()));
    };
    // Grey is copied into red, green and blue, and the second channel, if there is one, into
    // alpha. In uint8 a grey of 40 becomes (40, 40, 40, 255), and grey and alpha (40, 128) become
    // (40, 40, 40, 128).
    if (channels <= 2) {
        for (py::ssize_t c = 0; c < 3; c++) full[channel(c)] = pixels[channel(0)];
        if (channels == 2) full[channel(3)] = pixels[channel(1)];
    } else {
        full[slice(0, 3)] = pixels[slice(0, 3)];
    }
    return full;
}

// The map of an image array: H x W or H x W x C, C from 1 to 4 (grey, grey and alpha, RGB, RGBA),
// uint8 or uint16 samples read with gamma 2.2 and float16 or float32 as linear light, as the file
// readers read them. The map is over the array's own memory when the array is RGBA with its pixels
// and samples next to each other and rows in order (any row step), suitably aligned and of the
// machine's byte order; any other array is first made so by numpy, a copy. Float samples that are
// not light (NaN, infinite, negative) read as 0, with one warning, as the readers say it.
FPMPixMapRef MapOfArray(py::handle object, const char *what, std::vector<std::string> *warnings)
{
    if (!py::isinstance<py::array>(object)) {
        RaiseValueError(std::string(what) + " must be a numpy array, not " +
                        py::str(py::type::of(object).attr("__name__")).cast<std::string>() + ".");
    }
    py::array image = py::reinterpret_borrow<py::array>(object);
    Samples samples;
    if (!SamplesOfDtype(image.dtype(), &samples)) {
        RaiseValueError(std::string(what) + " holds " + py::str(image.dtype()).cast<std::string>() +
                        " samples: use uint8 or uint16 (gamma 2.2), float16 or float32 (linear).");
    }
    // The number of axes is tested before shape(2) is read, since a two-dimensional array has no
    // third axis to ask for. Empty arrays are refused here too, so the code below can count on at
    // least one pixel.
    if ((image.ndim() != 2 && image.ndim() != 3) || (image.ndim() == 3 && (image.shape(2) < 1 || image.shape(2) > 4)) ||
        image.size() == 0) {
        RaiseValueError(std::string(what) + " has the shape " + ShapeText(image) +
                        ": an image is an array of height x width x channels, 1 to 4 channels, none empty.");
    }
    // The two sides are bounded first, which keeps the 64-bit product from overflowing. An image
    // of 65536 x 65536 has 2^32 pixels, one more than UINT32_MAX, and is refused although each
    // side would fit.
    if (image.shape(0) > UINT32_MAX || image.shape(1) > UINT32_MAX ||
        uint64_t(image.shape(0)) * uint64_t(image.shape(1)) > UINT32_MAX) {
        RaiseValueError(std::string(what) + " has the shape " + ShapeText(image) + ": too many pixels for a map.");
    }
    py::module_ np = py::module_::import("numpy");
    // Counts the samples for which "at least 0" does not hold, which covers NaN and the negatives,
    // and adds infinity, which passes that test. Of 1, NaN, infinity and -2 it counts 3. Integer
    // samples cannot hold such values and skip the pass.
    if (samples == Samples::kFloat || samples == Samples::kHalf) {
        const py::ssize_t invalid =
            py::int_(np.attr("count_nonzero")(np.attr("logical_not")(np.attr("greater_equal")(image, 0)).attr(
                         "__or__")(np.attr("isinf")(image))));
        if (invalid > 0) {
            warnings->push_back(std::string(what) + ": " + std::to_string(invalid) +
                                " samples that were not finite or were negative were set to 0.");
            // Float samples are read as they stand, so the bad ones have to be replaced in a new
            // array; the caller's own array is left as it was. Half floats need no copy, since
            // their table already gives 0 for those codes. The float32 zero keeps the sample type.
            if (samples == Samples::kFloat) {
                image = np.attr("where")(np.attr("logical_and")(np.attr("isfinite")(image),
                                                                np.attr("greater_equal")(image, 0)),
                                         image, np.attr("float32")(0));
            }
        }
    }
    const py::ssize_t item = image.itemsize();
    const bool native = image.dtype().attr("isnative").cast<bool>();
    // In words of a uint8 RGBA image 100 pixels wide: samples 1 byte apart, pixels 4, rows 400.
    // Every second row of it, 800 bytes apart, still qualifies. An image flipped upside down has a
    // negative row step and a broadcast row has a step of 0, so both are copied. Float pixels must
    // start on a 16-byte boundary, the size of one whole pixel.
    const bool inPlace = native && image.ndim() == 3 && image.shape(2) == 4 && image.strides(2) == item &&
                         image.strides(1) == 4 * item && image.strides(0) > 0 && image.strides(0) % (4 * item) == 0 &&
                         reinterpret_cast<uintptr_t>(image.data()) % (samples == Samples::kFloat ? 16 : item) == 0;
    // After this branch image names the new array and the caller's is no longer used. The owner
    // taken below is therefore whichever array really holds the pixels.
    if (!inPlace) {
        image = AsFourChannels(np.attr("ascontiguousarray")(image, image.dtype().attr("newbyteorder")("=")), samples);
    }
    // numpy's shape is height first and FPMMakeSize takes the width first, so the two indices are
    // swapped here on purpose.
    const FPMSize size = FPMMakeSize(uint32_t(image.shape(1)), uint32_t(image.shape(0)));
    // Half floats are stored as 16-bit codes like uint16 samples. What tells the two apart is the
    // table that goes with the map: SampleTables gives linear values for one and gamma-decoded
    // values for the other.
    const FPMStorage storage = samples == Samples::kFloat ? kFPMStorageFloat
                               : samples == Samples::k8   ? kFPMStorage8
                                                          : kFPMStorage16;
    std::vector<float> tables;
    if (storage != kFPMStorageFloat) tables = SampleTables(samples);
    // Half the vector, the point where the alpha table starts. Float storage has no tables, so the
    // vector is empty and null goes to the core for both.
    const size_t levels = tables.size() / 2;
    PyObject *owner = image.ptr();
    FPMPixMapRef map = FPMCreateOverPixels(const_cast<void *>(image.data()), size, uint64_t(image.strides(0)), storage,
                                           tables.empty() ? nullptr : tables.data(),
                                           tables.empty() ? nullptr : tables.data() + levels, ReleaseArray, owner);
    if (map == nullptr) throw std::bad_alloc();
    // The map points into the array's memory, and the local image gives up its reference on
    // return, so the map needs one of its own. It is taken only once the map exists, which keeps
    // the throw above from leaving a reference behind. ReleaseArray gives it back.
    Py_INCREF(owner);
    return map;
}

// ---------------------------------------------------------------------------------------------
// Options

// The keywords a conversion takes, as the command line's options name them; None where not given.
struct ConversionKeywords {
    py::object input = py::none(), extent = py::none(), pole = py::none(), polarLimit = py::none();
    py::object output = py::none(), outputPole = py::none(), outputPolarLimit = py::none();
    py::object size = py::none(), rotate = py::none(), flip = py::none(), filter = py::none(), lobes = py::none();
    py::object fast = py::none(), jitter = py::none(), generate = py::none();
    // Of files only.
    py::object sixteenBit = py::none(), floatSamples = py::none(), quality = py::none(), mips = py::none();
    py::object rgb9e5 = py::none(), zstd = py::none(), rows = py::none(), face = py::none(), body = py::none();
    py::object cog = py::none();
};

// One input as the command line gives it, -i TYPE FILE and the options after it: its image (an
// array or six faces) or its path, the name its messages call it by, and its keywords.
struct InputKeywords {
    py::object source = py::none();
    std::string name;
    py::object input = py::none(), extent = py::none(), pole = py::none(), polarLimit = py::none();
};

// Values reach the command line's parsers through Python's str, so a number and its text are read
// alike: 55 and "55" both arrive as 55. No option needs a numeric conversion of its own here.
std::string Text(const py::handle &value) { return py::str(value).cast<std::string>(); }

// A path given as a string or a path-like object.
std::string PathText(const py::handle &path)
{
    // os.fspath raises TypeError by itself for something that is no path. It lets bytes through,
    // however, which the next test refuses.
    py::object text = py::module_::import("os").attr("fspath")(path);
    if (!py::isinstance<py::str>(text)) RaiseValueError("a path must be a str or a path-like object of one.");
    return text.cast<std::string>();
}

// Runs one of the command line's parsers over the text of the value, raising ValueError with its
// refusal.
template <typename Parse>
void Parsed(Parse parse)
{
    // The messages live for one parser call and are used only when it answers false. The strings
    // and targets the callable captures by reference need only last as long, since it is run here
    // and not stored.
    Messages messages;
    if (!parse(Collect(&messages))) RaiseValueError(messages.Text());
}

// None counts as false, so keywords that a function does not take, left at None, switch nothing
// on. Anything else follows Python's own truth rules: 1 is true, and 0 and "" are false.
bool Truth(const py::object &value) { return !value.is_none() && py::bool_(value).cast<bool>(); }

// Type names are not passed through Text like the numbers. Otherwise an array given by mistake for
// the type would be turned into text and searched for as a name.
std::string TypeName(const py::object &value, const char *keyword)
{
    if (!py::isinstance<py::str>(value)) {
        RaiseValueError(std::string(keyword) + " must be a name such as \"latlong\", not " + Text(py::repr(value)) + ".");
    }
    return value.cast<std::string>();
}

// A sequence of n values (not a string), or ValueError with what it takes.
py::sequence Sequence(const py::object &value, size_t n, const char *takes)
{
    // The order of the tests matters: len is asked only of something that is a sequence. Strings
    // are sequences to Python as well, so without the middle test "123" would pass for three
    // values.
    if (!py::isinstance<py::sequence>(value) || py::isinstance<py::str>(value) || py::len(value) != n) {
        RaiseValueError(std::string(takes) + ", not " + Text(py::repr(value)) + ".");
    }
    return value;
}

// The inputs of a call: the one of the image (or path) and the input keywords, or for a list of
// inputs one for each item, a dict of the keywords of its -i with its image under imageKey (a
// path alone, for files) and the input keyword's type where it gives none; the items are named by
// their index in the list.
std::vector<InputKeywords> InputsOf(const py::object &given, const ConversionKeywords &keywords, const char *imageKey)
{
    const bool files = std::string(imageKey) == "path";
    // For files any list or tuple means several inputs. For images only one that starts with a
    // dict does, because a plain list of six arrays is the six faces of a single input, which
    // StripOfFaces takes apart later.
    const bool list = (py::isinstance<py::list>(given) || py::isinstance<py::tuple>(given)) &&
                      (files || (py::len(given) > 0 && py::isinstance<py::dict>(py::sequence(given)[0])));
    if (!list) {
        InputKeywords one;
        one.source = given;
        // None is let through with an empty name instead of being refused, since with a generator
        // there is no input to give. Convert and ConvertFile refuse the other case once the
        // generator is known.
        one.name = files ? (given.is_none() ? "" : PathText(given)) : "the image";
        one.input = keywords.input;
        one.extent = keywords.extent;
        one.pole = keywords.pole;
        one.polarLimit = keywords.polarLimit;
        return {one};
    }
    // Placement belongs to one map, so a value for the whole call would not say which input it is
    // for. The input type is different: it is kept as the default for the items that name none.
    for (const auto &[keyword, value] : {std::pair<const char *, const py::object &>{"extent", keywords.extent},
                                         {"pole", keywords.pole},
                                         {"polar_limit", keywords.polarLimit}}) {
        if (!value.is_none()) {
            RaiseValueError(std::string(keyword) + "= is of the one input: with a list of inputs give each its own " +
                            keyword + " in its dict.");
        }
    }
    const std::string keys = std::string("\"") + imageKey + "\", \"input\", \"extent\", \"pole\" and \"polar_limit\"";
    std::vector<InputKeywords> inputs;
    for (py::handle item : given) {
        InputKeywords one;
        // The index is the number of inputs already taken, so counting starts at 0. This name is
        // used in the refusals below even for files, until the path is known to be there.
        one.name = "input " + std::to_string(inputs.size());
        one.input = keywords.input;
        if (!py::isinstance<py::dict>(item)) {
            if (!files) RaiseValueError("Each input of a list is a dict of the keys " + keys + ".");
            one.source = py::reinterpret_borrow<py::object>(item);
        } else {
            py::dict entry = py::reinterpret_borrow<py::dict>(item);
            for (auto [key, value] : entry) {
                const std::string name = Text(key);
                // Finds the field a key stands for. A null slot is an unknown key, which is
                // refused and not ignored, so that a misspelt "extents" does not quietly render a
                // map in the wrong place.
                py::object *slot = name == imageKey      ? &one.source
                                   : name == "input"       ? &one.input
                                   : name == "extent"      ? &one.extent
                                   : name == "pole"        ? &one.pole
                                   : name == "polar_limit" ? &one.polarLimit
                                                           : nullptr;
                if (slot == nullptr) {
                    RaiseValueError(one.name + " has the key " + Text(py::repr(key)) + ": an input takes " + keys +
                                    ".");
                }
                // Skipping None keeps what the field already holds. For "input" that is the call's
                // own type, so {"image": a, "input": None} is read just like {"image": a}.
                if (!value.is_none()) *slot = py::reinterpret_borrow<py::object>(value); // None: not given
            }
            if (one.source.is_none()) RaiseValueError(one.name + " gives no \"" + imageKey + "\".");
        }
        // For files the name is more than a label: SettingsOf hands it to the settings as the
        // input's path. It therefore has to be the full path text here and not "input 0".
        if (files) one.name = PathText(one.source);
        inputs.push_back(std::move(one));
    }
    // Reached with files only: for images an empty list is not taken as a list of inputs at all
    // and goes down the single-input way above.
    if (inputs.empty()) RaiseValueError("The list of inputs is empty.");
    return inputs;
}

// The settings of the keywords, each read and refused as the command line reads and refuses its
// option. The mirror applies before the rotation, as the desktop application's settings have it.
// The strings the settings point at live in texts.
ConversionSettings SettingsOf(const ConversionKeywords &keywords, const std::vector<InputKeywords> &inputs,
                              std::deque<std::string> *texts)
{
    ConversionSettings settings = DefaultConversionSettings();
    // Copies a string into texts and returns a pointer that stays good. A deque does not move its
    // elements when it grows at the end; a vector would, and short strings kept inside the string
    // object would change address. The caller's deque has to outlive the settings.
    auto keep = [texts](std::string text) -> const char * {
        texts->push_back(std::move(text));
        return texts->back().c_str();
    };
    // Read before the inputs, because everything below depends on it: with a generator no input
    // type is looked up, and the extent's parser is told which generator there is.
    if (!keywords.generate.is_none()) {
        const std::string name = TypeName(keywords.generate, "generate");
        Parsed([&](const FPMDiagnostics &d) { return ParseConversionGenerator(name.c_str(), &settings.generator, d); });
    }
    // The loop below writes moreInputs by a running index without a bound of its own, so too long
    // a list has to be stopped before it. The count is set by hand only to let the shared check
    // word the refusal.
    if (inputs.size() > kConversionMaxInputs) {
        settings.moreInputCount = uint32_t(inputs.size() - 1); // refused before the inputs are looked at
        Parsed([&](const FPMDiagnostics &d) { return CheckConversionInputs(settings, d); });
    }
    for (size_t i = 0; i < inputs.size(); i++) {
        const InputKeywords &in = inputs[i];
        // Stays null when a generator draws the picture. The placement keywords are still passed
        // to their parsers in that case, with a null projection, so that the command line's rules
        // decide about them and they are not silently dropped.
        const Projection *projection = nullptr;
        if (settings.generator == nullptr) {
            const std::string name = TypeName(in.input, "input");
            Parsed([&](const FPMDiagnostics &d) {
                return ParseConversionProjection(name.c_str(), kProjectionInput, &projection, d);
            });
        }
        ConversionPlacement placement = {};
        if (!in.extent.is_none()) {
            py::sequence extent =
                Sequence(in.extent, 4, "extent takes four angles in degrees, (west, south, east, north)");
            // The four strings are locals because the array below holds only pointers into them.
            // They must stay alive until the parser returns, and the order west, south, east,
            // north is the one it reads them in.
            const std::string w = Text(extent[0]), s = Text(extent[1]), e = Text(extent[2]), n = Text(extent[3]);
            const char *degrees[4] = {w.c_str(), s.c_str(), e.c_str(), n.c_str()};
            Parsed([&](const FPMDiagnostics &d) {
                return ParseConversionExtent(degrees, projection, settings.generator, &placement, d);
            });
        }
        // Points at this item's local placement, so the extent, pole and polar limit all end up in
        // one record. It is copied into the settings only after the last of them has been read.
        const ConversionPoleMap map = {projection, "-i", projection != nullptr ? &placement : nullptr};
        if (!in.pole.is_none()) {
            const std::string pole = Text(in.pole);
            Parsed([&](const FPMDiagnostics &d) { return ParseConversionPole(pole.c_str(), map, d); });
        }
        if (!in.polarLimit.is_none()) {
            const std::string limit = Text(in.polarLimit);
            Parsed([&](const FPMDiagnostics &d) { return ParseConversionPolarLimit(limit.c_str(), map, d); });
        }
        if (projection == nullptr) continue;
        // The first input has fields of its own and the rest go into moreInputs, shifted by one:
        // item 1 is in moreInputs[0], item 2 in moreInputs[1]. InputProjection and InputPlacement
        // undo the same shift, so the three have to change together.
        if (i == 0) {
            settings.input = projection;
            settings.inputPath = keep(in.name);
            settings.placement = placement;
        } else {
            settings.moreInputs[settings.moreInputCount++] = {projection, keep(in.name), placement};
        }
    }
    if (!keywords.output.is_none()) {
        const std::string output = TypeName(keywords.output, "output");
        Parsed([&](const FPMDiagnostics &d) {
            return ParseConversionProjection(output.c_str(), kProjectionOutput, &settings.output, d);
        });
    }
    // Built only after the output type is known, since it carries that projection. Unlike an
    // input's, its placement is the settings' own field, so the parsers write there directly.
    // Without an output both pointers are null.
    const ConversionPoleMap outputMap = {settings.output, "-o",
                                         settings.output != nullptr ? &settings.outputPlacement : nullptr};
    if (!keywords.outputPole.is_none()) {
        const std::string pole = Text(keywords.outputPole);
        Parsed([&](const FPMDiagnostics &d) { return ParseConversionPole(pole.c_str(), outputMap, d); });
    }
    if (!keywords.outputPolarLimit.is_none()) {
        const std::string limit = Text(keywords.outputPolarLimit);
        Parsed([&](const FPMDiagnostics &d) { return ParseConversionPolarLimit(limit.c_str(), outputMap, d); });
    }
    const bool faces = settings.output != nullptr && settings.output->storage == kProjectionFaceFiles;
    if (!keywords.size.is_none()) {
        const char *size = keep(Text(keywords.size));
        Parsed([&](const FPMDiagnostics &d) { return ParseConversionSize(size, &settings.size, d); });
    }
    if (!keywords.filter.is_none()) {
        const std::string filter = Text(keywords.filter);
        Parsed([&](const FPMDiagnostics &d) { return ParseConversionFilter(filter.c_str(), &settings.filter, d); });
    }
    if (!keywords.lobes.is_none()) {
        const std::string lobes = Text(keywords.lobes);
        Parsed([&](const FPMDiagnostics &d) { return ParseConversionLobes(lobes.c_str(), &settings.lobes, d); });
    }
    // Looks at the settings as a whole, so it has to come after both the filter and the lobes have
    // been read. It runs even when neither was given.
    Parsed([&](const FPMDiagnostics &d) { return CheckConversionLobes(settings, d); });
    settings.fast = Truth(keywords.fast);
    settings.jitter = Truth(keywords.jitter);
    // The mirror goes into the transform first and the loop below adds the rotations to it one by
    // one. Mirroring and rotating do not commute, so moving this line below the loop would give
    // another picture.
    if (Truth(keywords.flip)) settings.transform = ConversionMirrored(settings.transform);
    if (!keywords.rotate.is_none()) {
        // One rotation, or a list of them applied in the order given, as several --rotate.
        const char *takes = "rotate takes three angles in degrees, (rx, ry, rz), or a list of such rotations";
        // Only a list whose first item is itself a sequence counts as several rotations. (0, 90,
        // 0) and [0, 90, 0] are one rotation; [(0, 90, 0), (0, 0, 10)] is two. Strings are
        // excluded so that ["0", "90", "0"] is still one. An empty list counts as one and is then
        // refused for not having three angles.
        const bool several = py::isinstance<py::list>(keywords.rotate) && py::len(keywords.rotate) > 0 &&
                             py::isinstance<py::sequence>(py::sequence(keywords.rotate)[0]) &&
                             !py::isinstance<py::str>(py::sequence(keywords.rotate)[0]);
        const py::sequence rotations =
            several ? py::sequence(keywords.rotate) : py::sequence(py::make_tuple(keywords.rotate));
        for (py::handle rotation : rotations) {
            py::sequence angles = Sequence(py::reinterpret_borrow<py::object>(rotation), 3, takes);
            const std::string a = Text(angles[0]), b = Text(angles[1]), c = Text(angles[2]);
            const char *texts3[3] = {a.c_str(), b.c_str(), c.c_str()};
            Parsed([&](const FPMDiagnostics &d) { return ParseConversionRotation(texts3, &settings.transform, d); });
        }
    }
    if (Truth(keywords.sixteenBit)) settings.bitDepth = 16;
    // Comes second so that it wins: with both keywords true the depth is 32. With neither, the
    // default stays.
    if (Truth(keywords.floatSamples)) settings.bitDepth = 32;
    if (!keywords.quality.is_none()) {
        const std::string quality = Text(keywords.quality);
        Parsed([&](const FPMDiagnostics &d) { return ParseConversionQuality(quality.c_str(), &settings.quality, d); });
    }
    settings.mips = Truth(keywords.mips);
    settings.sharedExponent = Truth(keywords.rgb9e5);
    settings.zstd = Truth(keywords.zstd);
    if (!keywords.body.is_none()) settings.body = keep(Text(keywords.body));
    settings.cloudOptimized = Truth(keywords.cog);
    // The face's name is read before the output type is looked at, so a wrong name is reported
    // ahead of a wrong output. limitFace tells a chosen face from the default value of the field.
    if (!keywords.face.is_none()) {
        const std::string face = Text(keywords.face);
        Parsed([&](const FPMDiagnostics &d) { return ParseConversionFace(face.c_str(), &settings.face, d); });
        settings.limitFace = true;
        if (!faces) RaiseValueError("--face applies to the faces output only.");
    }
    if (!keywords.rows.is_none()) {
        py::sequence rows = Sequence(keywords.rows, 2, "rows takes the first row and the row after the last, (A, B)");
        for (int i = 0; i < 2; i++) {
            const std::string row = Text(rows[i]);
            char *end = nullptr;
            // strtoull sets errno on overflow but does not clear it on success, so a value left
            // from an earlier call would be taken for an overflow.
            errno = 0;
            const unsigned long long value = strtoull(row.c_str(), &end, 10);
            // The first character must be a digit because strtoull itself accepts leading spaces
            // and signs and would turn "-1" into a huge number. The test on the end refuses "5.0"
            // and "12a", and ERANGE refuses numbers beyond 64 bits. (0, 512) passes and gives
            // first 0 and end 512.
            if (row.empty() || !isdigit(static_cast<unsigned char>(row[0])) || *end != '\0' || errno == ERANGE) {
                RaiseValueError("Could not interpret rows argument \"" + Text(rows[0]) + ":" + Text(rows[1]) +
                                "\" as A:B, the first row and the row after the last.");
            }
            (i == 0 ? settings.rows.first : settings.rows.end) = value;
        }
        settings.limitRows = true;
        if (faces) RaiseValueError("--rows does not apply to faces output: use --face.");
    }
    // Done after the output and the size keyword have been read, because it depends on both. It
    // puts the size really used in the settings, so the row check and the callers do not have to
    // handle a size left to its default.
    settings.size = ConversionOutputSize(settings);
    Messages messages;
    if (!CheckConversionRows(settings, Collect(&messages))) RaiseValueError(messages.Text());
    return settings;
}

// ---------------------------------------------------------------------------------------------
// Rendering into arrays

// How the returned array holds its samples: linear floats, or the codes a writer makes.
struct Encoding {
    Samples samples;
    uint32_t levels; // 256 or 65536 for codes
};

// from_args takes whatever numpy.dtype takes, so "uint8" works as well as numpy.uint8. Half floats
// are read as input but not made as output, so they are refused here.
Encoding EncodingOf(const py::object &dtype)
{
    Samples samples;
    if (!SamplesOfDtype(py::dtype::from_args(dtype), &samples) || samples == Samples::kHalf) {
        RaiseValueError("dtype must be numpy.float32 (linear), numpy.uint8 or numpy.uint16 (gamma 2.2, as written), "
                        "not " + Text(dtype) + ".");
    }
    return {samples, samples == Samples::k8 ? 256u : 65536u};
}

// The rows of a render (or of a map) made on all processors into an array of H x W x 4 samples:
// floats as they are made, or codes as the writers make them from the rows (FPMApplyGamma to 2.2
// and FPMQuantize, clamped).
struct ArrayFill {
    // Shared by all the workers and not changed while they run. Each call writes only the rowBytes
    // that start at index * rowBytes, so rows need no lock between them. data points into a numpy
    // array that FillArray keeps alive.
    FPMRowSource rows;
    unsigned char *data;
    uint64_t rowBytes;
    Encoding encoding;
};

// Makes one row on a worker thread, with the interpreter's lock released, so it must not touch a
// Python object. Returning false ends the run, which FillArray reports as a failure.
bool FillArrayRow(uint64_t index, uint64_t, void *context)
{
    const ArrayFill *fill = static_cast<const ArrayFill *>(context);
    const uint32_t y = uint32_t(index);
    unsigned char *out = fill->data + index * fill->rowBytes;
    // A row of floats is rendered straight into the array, with no scratch copy. That rests on
    // FPMColor being laid out as the array's pixel is: four floats in the order r, g, b, a.
    if (fill->encoding.samples == Samples::kFloat) {
        return fill->rows.row(y, reinterpret_cast<FPMColor *>(out), fill->rows.context);
    }
    // Codes need the row as floats first. The scratch map is made anew for each row, so the
    // workers share none, and its holder releases it on every way out.
    MapHolder scratch(FPMCreate(FPMMakeSize(fill->rows.width, 1)));
    FPMColor *pixels = FPMGetPixelPointer(scratch.map, kFPMPointZero);
    if (pixels == nullptr || !fill->rows.row(y, pixels, fill->rows.context)) return false;
    const uint32_t levels = fill->encoding.levels;
    // Gamma comes before rounding: rounding linear light first would leave too few codes for the
    // dark tones. The quantizer maps 0 to 1 onto 0 to levels - 1, so 1.0 becomes 255 or 65535 and
    // values outside are clamped, which keeps the casts below within range.
    FPMApplyGamma(scratch.map, levels, kFPMGammaLinear, kFPMGammaSRGB);
    FPMQuantize(scratch.map, levels, kFPMQuantizeClamp, 0.0f, 1.0f, 0.0f, float(levels - 1));
    for (uint32_t x = 0; x < fill->rows.width; x++) {
        const float samples[4] = {pixels[x].r, pixels[x].g, pixels[x].b, pixels[x].a};
        for (int c = 0; c < 4; c++) {
            if (levels == 256) {
                out[4 * x + c] = uint8_t(uint32_t(samples[c]));
            } else {
                // The pointer is cast before it is indexed, so 4 * x + c counts samples and not
                // bytes: pixel 2's green is sample 9, at byte 18 of the row.
                reinterpret_cast<uint16_t *>(out)[4 * x + c] = uint16_t(uint32_t(samples[c]));
            }
        }
    }
    return true;
}

// The samples are not set here, so the array must not be handed out before every row has been
// written. The shape is height first. The default case is float, as EncodingOf lets no half floats
// through.
py::array NewImageArray(uint32_t width, uint32_t height, Encoding encoding)
{
    const std::vector<py::ssize_t> shape = {py::ssize_t(height), py::ssize_t(width), 4};
    switch (encoding.samples) {
    case Samples::k8:
        return py::array_t<uint8_t>(shape);
    case Samples::k16:
        return py::array_t<uint16_t>(shape);
    default:
        return py::array_t<float>(shape);
    }
}

// Makes every row of the source into a new array, the interpreter's lock released meanwhile.
py::array FillArray(FPMRowSource rows, Encoding encoding, Watch *watch, Messages *messages)
{
    py::array array = NewImageArray(rows.width, rows.height, encoding);
    // The data pointer and row step are taken while the lock is held, since they are asked of a
    // Python object. The workers then need only the plain values, and the local array keeps the
    // memory alive until they have finished.
    ArrayFill fill = {rows, static_cast<unsigned char *>(array.mutable_data()), uint64_t(array.strides(0)), encoding};
    RunMessages run = {{}, watch};
    FPMParallelOutcome outcome;
    {
        // The scope ends before the next Python call, so the lock is back by then. Meanwhile the
        // watch takes it for a moment whenever it has progress to tell.
        py::gil_scoped_release unlocked;
        outcome = FPMRunParallel({rows.height, FillArrayRow, &fill},
                                 {KeepRunMessage, watch != nullptr ? TellRunWatch : nullptr, &run});
    }
    // Comes before the outcome is looked at. A render stopped by the watch has not finished
    // either, and without this order a KeyboardInterrupt or the caller's own exception would be
    // replaced by "Rendering failed.".
    if (watch != nullptr) watch->RaiseIfStopped();
    if (outcome != kFPMParallelDone) {
        // The run's own errors go in first and the summary after them, the order the command line
        // prints them in. A failure at this stage is a RuntimeError: the options had already been
        // accepted.
        for (const std::string &line : run.messages.lines) messages->lines.push_back(line);
        messages->lines.push_back("Rendering failed.");
        throw std::runtime_error(messages->Text());
    }
    return array;
}

// Input i of the settings' projection and placement (0: input and placement).
const Projection *&InputProjection(ConversionSettings *settings, size_t i)
{
    // Returns a reference to the pointer in the settings and not a copy of it, because ReadInput
    // writes through it when it has told what an auto input is.
    return i == 0 ? settings->input : settings->moreInputs[i - 1].projection;
}
const ConversionPlacement &InputPlacement(const ConversionSettings &settings, size_t i)
{
    return i == 0 ? settings.placement : settings.moreInputs[i - 1].placement;
}

// Looks the type up in the projection table by its properties, not by its name: the first entry
// stored as face files that can be an input. Null if the table had none.
const Projection *FacesProjection()
{
    for (size_t i = 0; i < kProjectionCount; i++) {
        if (kProjections[i].storage == kProjectionFaceFiles && (kProjections[i].roles & kProjectionInput)) {
            return &kProjections[i];
        }
    }
    return nullptr;
}

// Six faces as one strip array of 6S x S pixels: a dict by the faces' short names, a sequence in
// the order +x, -x, +y, -y, +z, -z, or an array of 6 x S x S (x C), which is a strip already.
py::array StripOfFaces(py::handle image)
{
    py::module_ np = py::module_::import("numpy");
    std::vector<py::object> faces;
    if (py::isinstance<py::array>(image)) {
        py::array all = py::reinterpret_borrow<py::array>(image);
        if (all.ndim() < 3 || all.shape(0) != 6) {
            RaiseValueError("faces input takes six face arrays (a dict of px ... nz, a sequence, or an array of "
                            "6 x size x size x channels), not an array of shape " + ShapeText(all) + ".");
        }
        // Joins the first two axes and keeps the rest: 6 x 512 x 512 x 3 becomes 3072 x 512 x 3,
        // and 6 x 512 x 512 becomes 3072 x 512, which is grey. The faces end up one below the
        // other, with px on top.
        py::tuple shape = all.attr("shape");
        py::list strip;
        strip.append(py::int_(6 * all.shape(1)));
        for (size_t i = 2; i < shape.size(); i++) strip.append(shape[i]);
        return all.attr("reshape")(py::tuple(strip)); // a view where numpy can make one
    }
    if (py::isinstance<py::dict>(image)) {
        py::dict named = py::reinterpret_borrow<py::dict>(image);
        // The dict is walked in the cube's face order and not in its own, so the order its keys
        // were added in does not matter. Keys that name no face are not looked at.
        for (uint32_t face = 0; face < kCubeFaceCount; face++) {
            const char *name = CubeFaceShortName(face);
            if (!named.contains(name)) RaiseValueError(std::string("faces input lacks the face \"") + name + "\".");
            faces.push_back(named[name]);
        }
    } else if (py::isinstance<py::sequence>(image) && py::len(image) == kCubeFaceCount) {
        // Without names the position decides, so the items are taken as they come. Any count other
        // than six has been turned away by the condition.
        for (py::handle face : image) faces.push_back(py::reinterpret_borrow<py::object>(face));
    } else {
        RaiseValueError("faces input takes six face arrays (a dict of px ... nz, a sequence, or an array of "
                        "6 x size x size x channels).");
    }
    py::object first = faces[0];
    // Starts at face 0, so the first face is known to be an array before its shape is used as the
    // measure for the others. Comparing it with itself costs nothing and still tests that it is
    // square.
    for (uint32_t face = 0; face < kCubeFaceCount; face++) {
        if (!py::isinstance<py::array>(faces[face])) {
            RaiseValueError(std::string("face ") + CubeFaceShortName(face) + " must be a numpy array.");
        }
        py::array a = faces[face];
        if (a.ndim() < 2 || a.shape(0) != a.shape(1) || !py::tuple(a.attr("shape")).equal(first.attr("shape")) ||
            !a.dtype().equal(py::array(first).dtype())) {
            RaiseValueError(std::string("the faces must be square and of one size and sample type (px is ") +
                            ShapeText(first) + ", " + CubeFaceShortName(face) + " " + ShapeText(a) + ").");
        }
    }
    // Joining along the first axis puts the faces one below the other, as the reshape above does.
    // Unlike that one this copies the pixels, since six separate arrays do not share one block of
    // memory.
    py::list strip;
    for (const py::object &face : faces) strip.append(face);
    return np.attr("concatenate")(strip, 0);
}

// The map of input i's image (one array, or six faces), its projection told for auto as -i auto
// tells a file's.
FPMPixMapRef ReadInput(const InputKeywords &in, size_t i, ConversionSettings *settings,
                       std::vector<std::string> *warnings)
{
    // A reference into the settings: assigning to it below replaces auto with the projection
    // found, and SourceOf then sees the final type. The guessed flag is read before that happens.
    const Projection *&projection = InputProjection(settings, i);
    const bool guessed = projection->storage == kProjectionGuessed;
    // An array carries no georeferencing: its shape tells its layout only for a whole map.
    if (guessed && InputPlacement(*settings, i).limited) RaiseValueError(ConversionUnplacedGuessLine(in.name.c_str()));
    const py::object &image = in.source;
    // numpy arrays pass Python's sequence test as well, so they are ruled out first. What is left
    // is a dict or a list-like value, which can only be a set of faces.
    const bool sequence = !py::isinstance<py::array>(image) &&
                          (py::isinstance<py::dict>(image) ||
                           (py::isinstance<py::sequence>(image) && !py::isinstance<py::str>(image)));
    MapHolder map;
    const std::string what = i == 0 && in.name == "the image" ? "image" : in.name;
    // Faces are read when the type says so, or when auto is given more than one array. A single
    // array under auto goes to the other branch and is judged by its width and height, even if its
    // first axis is 6.
    if ((guessed && sequence) || projection->storage == kProjectionFaceFiles) {
        map.map = MapOfArray(StripOfFaces(image), (what == "image" ? std::string("the faces") : what).c_str(),
                             warnings);
        projection = FacesProjection();
    } else {
        map.map = MapOfArray(image, what.c_str(), warnings);
        if (guessed) {
            // The size is asked of the map and not of the array, so it is already width and height
            // whichever number of axes the array had. If no layout fits, the throw leaves through
            // the holder, which releases the map.
            const FPMSize size = FPMGetSize(map.map);
            projection = GuessInputProjection(nullptr, size.width, size.height);
            if (projection == nullptr) {
                RaiseValueError(ConversionUntoldLayoutLine(in.name.c_str(), size.width, size.height));
            }
        }
    }
    // Hands the reference to the caller and leaves the holder with null. Up to this point every
    // exception releases the map.
    return std::exchange(map.map, nullptr);
}

// Builds the source over the inputs' maps, refused as a run refuses it.
ConversionSource SourceOf(const ConversionSettings &settings, const std::vector<MapHolder> &maps)
{
    Messages messages;
    ConversionSource source;
    std::vector<FPMPixMapRef> pixMaps;
    // The pointers are borrowed: the holders in maps go on owning them. The source reads from
    // those maps, so the caller must keep them until the source has been destroyed.
    for (const MapHolder &map : maps) pixMaps.push_back(map.map);
    uint32_t failedInput = 0;
    const ConversionStep failed = BuildConversionMosaicSource(settings, pixMaps.data(), nullptr, &source, &failedInput,
                                                              Collect(&messages));
    if (failed == kConversionStepNone) return source;
    if (failed == kConversionStepGenerator) {
        messages.lines.push_back(std::string("Could not set up generator ") + settings.generator->name + ".");
    } else if (failed == kConversionStepTransform) {
        messages.lines.push_back("Internal error: failed to set up transformation matrix.");
    } else {
        // Any other failure is about one input, which the builder names by its index. If the
        // image's shape fits a different type, the message adds that type, since a wrong input
        // keyword is the usual cause of a shape that does not match.
        const ConversionInput input = ConversionInputAt(settings, failedInput);
        const FPMSize size = FPMGetSize(pixMaps[failedInput]);
        const Projection *fits = ProjectionForImageSize(size.width, size.height);
        std::string line = std::string("Could not use ") + input.path + " as " + input.projection->name + " input";
        if (fits != nullptr && fits != input.projection) {
            line += std::string(": its shape fits input=\"") + fits->name + "\" (which input=\"auto\" chooses)";
        }
        messages.lines.push_back(line + ".");
    }
    RaiseValueError(messages.Text());
}

// Starts out empty because its destructor also runs when SourceOf throws and nothing has been
// assigned. It has to be declared after the maps in Convert, so that the source goes before what
// it reads.
struct SourceHolder {
    ConversionSource source = {};
    ~SourceHolder() { DestroyConversionSource(&source); }
};

struct RenderHolder {
    RenderedRows rendered = {};
    ~RenderHolder()
    {
        // The destructor pointer is null until ConversionRenderRows has filled the record in, so a
        // render that was refused has nothing to free here.
        if (rendered.destructor != nullptr) rendered.destructor(rendered.rows.context);
    }
};

// Goes from cheap to costly: the dtype and all options are checked before an image is touched,
// then the maps, the source over them and the rows over the source are set up, and FillArray does
// the work. Each of these stages reads from the one before it, so all of them stay alive until the
// array is full.
py::object Convert(py::object image, const ConversionKeywords &keywords, py::object progress, py::object dtype)
{
    const Encoding encoding = EncodingOf(dtype);
    const std::vector<InputKeywords> inputs = InputsOf(image, keywords, "image");
    std::deque<std::string> texts;
    ConversionSettings settings = SettingsOf(keywords, inputs, &texts);
    if (settings.output == nullptr) RaiseValueError("No output specified: give output=\"cube\" or another type.");
    if (settings.output->storage == kProjectionTexture) {
        RaiseValueError(std::string("A ") + settings.output->name +
                        " texture is a file: write it with kartovel.convert_file.");
    }
    if (image.is_none() && settings.generator == nullptr) {
        RaiseValueError("No input specified: give an image array, or generate=\"grid1\".");
    }
    Messages checks;
    // There is no file, but the checks may name the output in their messages, so it gets a name
    // that reads well in them.
    settings.outputPath = "the array";
    if (!CheckConversionMapSize(settings, Collect(&checks))) RaiseValueError(checks.Text());
    std::vector<std::string> warnings;
    if (settings.jitter && !ConversionJitterApplies(settings)) {
        warnings.push_back("--jitter applies to cube outputs only; ignored.");
    }
    // Made at its final length, since a MapHolder can be neither copied nor moved. Being declared
    // before the source and the render, the maps are destroyed after them.
    std::vector<MapHolder> maps(ConversionInputCount(settings));
    for (size_t i = 0; i < maps.size(); i++) maps[i].map = ReadInput(inputs[i], i, &settings, &warnings);
    // Given before the render starts: if the caller's filters make warnings into errors, the
    // exception comes before the time is spent.
    Warn(warnings);
    SourceHolder source;
    source.source = SourceOf(settings, maps);
    Messages messages;
    RenderHolder render;
    if (!ConversionRenderRows(settings, settings.size, ConversionRenderFlags(settings), source.source.source,
                              Collect(&messages), &render.rendered)) {
        messages.lines.push_back("Rendering failed.");
        RaiseValueError(messages.Text());
    }
    Watch watch;
    watch.progress = progress;
    py::array result = FillArray(render.rendered.rows, encoding, &watch, &messages);
    if (settings.output->storage != kProjectionFaceFiles) return result;
    // The faces come out as one strip, 6S rows of S pixels, so the width is the side of a face.
    // For a size of 256 the result is 1536 x 256 x 4 and becomes 6 x 256 x 256 x 4, and entry f of
    // it is face f.
    const py::ssize_t s = result.shape(1);
    py::array faces = result.attr("reshape")(6, s, s, 4);
    py::dict named;
    for (uint32_t face = 0; face < kCubeFaceCount; face++) named[CubeFaceShortName(face)] = faces[py::int_(face)];
    return named;
}

// ---------------------------------------------------------------------------------------------
// Files

py::array Read(py::handle pathObject, py::object dtype)
{
    const std::string path = PathText(pathObject);
    const Encoding encoding = EncodingOf(dtype);
    Messages messages;
    MapHolder map;
    {
        // Decoding needs no Python object, so other threads may run meanwhile. The path was copied
        // into a C++ string before the lock was released.
        py::gil_scoped_release unlocked;
        map.map = FPMCreateWithImageFile(path.c_str(), Collect(&messages), kFPMGammaLinear);
    }
    if (map.map == nullptr) {
        // The reason is passed twice: inside the message for the reader, and alone for
        // RaiseFileError to look up its error number. The fallback text matches no system error
        // and so gives an OSError without a number.
        const std::string reason = messages.fileError.empty() ? "could not be read." : messages.fileError;
        RaiseFileError("Could not load " + path + ": " + reason, reason);
    }
    Warn(messages.warnings);
    // The decoded map is treated as a source of rows, so reading and converting share one way into
    // an array. No watch is passed, so no progress is told and signals wait until the array is
    // full.
    return FillArray(FPMRowSourceOfMap(map.map), encoding, nullptr, &messages);
}

void Write(py::handle pathObject, py::handle image, const ConversionKeywords &keywords)
{
    std::deque<std::string> texts;
    // No inputs are passed, so the loop over them does nothing and only the options of the output
    // are read. Bad options are thus refused before the image is looked at.
    ConversionSettings settings = SettingsOf(keywords, {}, &texts);
    const std::string path = PathText(pathObject);
    settings.outputPath = path.c_str();
    std::vector<std::string> warnings;
    MapHolder map(MapOfArray(image, "image", &warnings));
    Warn(warnings);
    // Of the output type only what the file records counts: the environment-map mark of OpenEXR, the
    // CRS and geotransform of a TIFF, which are of the image's own size.
    const FPMSize size = FPMGetSize(map.map);
    Messages messages;
    const Projection *type = settings.output;
    // The output type is set aside while the format and the image's size are checked, because
    // those checks would otherwise judge the image as a map of that type. It comes back below only
    // if it is a type held in one file.
    settings.output = nullptr; // the format's checks of a join: the image's size is its own
    if (!CheckConversionOutputFormat(settings, Collect(&messages))) RaiseValueError(messages.Text());
    char reason[160];
    if (!FPMCheckOutputSize(ConversionOutputFormat(settings, nullptr), size, reason, sizeof reason)) {
        RaiseValueError(reason);
    }
    settings.output = type != nullptr && type->storage == kProjectionOneFile ? type : nullptr;
    if (settings.output != nullptr) {
        // Works backwards from the image to the map size, then forwards again to the dimensions a
        // map of that size has. Only an image that survives the round trip unchanged has the
        // projection's shape. This matters for a georeferenced output alone, whose coordinates are
        // worked out from that shape.
        settings.size = ProjectionSizeOfImage(*settings.output, size.width, size.height);
        uint64_t width = 0, height = 0;
        FPMGeoOutput geo;
        if (ConversionOutputGeoreference(settings, &geo) &&
            (!ConversionOutputDimensions(settings, &width, &height) || width != size.width || height != size.height)) {
            RaiseValueError(std::string("A ") + ConversionOutputFormat(settings, nullptr)->name + " of a " +
                            settings.output->name + " map is georeferenced for its shape, and the image of " +
                            std::to_string(size.width) + " x " + std::to_string(size.height) +
                            " pixels is not of it (a " + settings.output->name + " map of size " +
                            std::to_string(settings.size) + " is " + std::to_string(width) + " x " +
                            std::to_string(height) + " pixels).");
        }
    }
    if (!CheckConversionGeoreference(settings, Collect(&messages))) RaiseValueError(messages.Text());
    // A failure here is about the file and not about an option, so it becomes an OSError.
    if (!CheckConversionOutput(settings, Collect(&messages))) {
        const std::string line = messages.Text();
        // The last ": " is searched for, because the path in the line may contain one too. A line
        // that ends in ": Permission denied" gives the reason "Permission denied", which
        // RaiseFileError turns into a PermissionError. Without a colon the reason is empty.
        const size_t colon = line.rfind(": ");
        RaiseFileError(line, colon == std::string::npos ? "" : line.substr(colon + 2));
    }
    bool written;
    {
        py::gil_scoped_release unlocked;
        written = WriteConversionOutput(settings, map.map, Collect(&messages));
    }
    if (!written) {
        const std::string reason = messages.fileError.empty() ? "could not be written." : messages.fileError;
        RaiseFileError("Could not write " + path + ": " + reason, reason);
    }
    Warn(messages.warnings);
}

void ConvertFile(py::object inputPath, py::handle outputPathObject, const ConversionKeywords &keywords,
                 py::object progress)
{
    // A local that lasts as long as the settings, which hold only a pointer to its text.
    const std::string outputPath = PathText(outputPathObject);
    const std::vector<InputKeywords> inputs = InputsOf(inputPath, keywords, "path");
    std::deque<std::string> texts;
    ConversionSettings settings = SettingsOf(keywords, inputs, &texts);
    if (settings.output == nullptr) RaiseValueError("No output specified: give output=\"cube\" or another type.");
    if (settings.generator == nullptr && inputPath.is_none()) {
        RaiseValueError("No input specified: give an input file, or generate=\"grid1\".");
    }
    settings.outputPath = outputPath.c_str();
    Messages checks;
    // The checks stop at the first refusal, so the exception carries the messages of one check and
    // not of all three. They run before any file is opened.
    if (!CheckConversionOutputFormat(settings, Collect(&checks)) ||
        !CheckConversionMapSize(settings, Collect(&checks)) ||
        !CheckConversionGeoreference(settings, Collect(&checks))) {
        RaiseValueError(checks.Text());
    }
    if (settings.jitter && !ConversionJitterApplies(settings)) {
        Warn({"--jitter applies to cube outputs only; ignored."});
    }
    Watch watch;
    watch.progress = progress;
    // One record serves as context for both callbacks. It is kept outside the unlocked scope,
    // because its messages are read after the lock has been taken back.
    RunMessages run = {{}, &watch};
    ConversionCallbacks callbacks = {};
    callbacks.diagnostics = {KeepRunMessage, TellRunWatch, &run};
    ConversionStep failed;
    {
        py::gil_scoped_release unlocked;
        failed = RunConversion(settings, callbacks);
    }
    // First, for the same reason as in FillArray: a stopped run also reports a failed step, and
    // the exception that stopped it is the one the caller should see.
    watch.RaiseIfStopped();
    if (failed == kConversionStepNone) {
        Warn(run.messages.warnings);
        return;
    }
    // Reading and writing are the steps that fail because of a file, so they raise OSError. Every
    // other step is refused as a ValueError, with the lines the run has gathered.
    if (failed == kConversionStepRead || failed == kConversionStepWrite) {
        // The failure line, last, names the file and gives the reason after it.
        const std::string &line = run.messages.lines.empty() ? std::string() : run.messages.lines.back();
        const size_t colon = line.rfind(": ");
        RaiseFileError(run.messages.Text(), colon == std::string::npos ? "" : line.substr(colon + 2));
    }
    RaiseValueError(run.messages.Text());
}

// ---------------------------------------------------------------------------------------------
// The module

const char kModuleDoc[] = R"(Kartovel's conversions of planet and sky maps between map projections, on numpy arrays and files.

An image is a numpy array of height x width x channels (1 to 4: grey, grey and alpha, RGB, RGBA):
uint8 and uint16 samples are gamma-2.2 encoded, as in an 8- or 16-bit file, float16 and float32
samples linear light, as the file readers take them. Conversions return RGBA arrays, float32
linear unless dtype asks for uint8 or uint16 samples encoded as the writers encode them.
Options have the command line's names and are refused with its messages (ValueError; OSError
with errno for a file the system refuses).)";

// The docstrings name the table's types, filters and generators where they list them.
const char kConvertDoc[] = R"(Renders the image, a map of the input projection, into the output projection and returns it.

image: an array (see the module's help), read in place where it is RGBA with its pixels and
  samples side by side (any row step, C order rows): the map is then over the array's memory and
  nothing is copied. For input="faces" (or "auto" with more than one array), the six faces: a dict
  {"px": ..., "nx": ..., "py": ..., "ny": ..., "pz": ..., "nz": ...}, a sequence in that order
  (+x, -x, +y, -y, +z, -z) or one array of 6 x size x size x channels. None with generate.
  Several inputs, each drawn over the ones before it as the command line's several -i are (the
  last that has data at a point wins, blended by its alpha; where none has, the output is
  clear): a list of dicts, one for each -i and the options after it, with the keys "image",
  "input" (the input keyword's type when left out), "extent", "pole" and "polar_limit", e.g.
  [{"image": moon}, {"image": cap, "input": "polar", "pole": "south", "polar_limit": 55}].
  Messages name them "input 0", "input 1" ... by their index.
input: {inputs}, as the command line's -i
  ("auto": told from the image's shape).
extent: (west, south, east, north) in degrees, the part of the sphere the image covers (--extent),
  for {placed}.
pole, polar_limit: the pole ("north" or "south") and the latitude its map reaches at the middles
  of its edges, in degrees (--pole, --polar-limit after -i), for {poles}.
output: {outputs} (-o). "faces" returns a dict of the six face arrays by their names, views of one
  6 x size x size x 4 array.
output_pole, output_polar_limit: --pole and --polar-limit after -o, for {poles}.
size: the command line's --size (the height of a lat-long map, the side of a cube face, the
  width of a Mercator map ...); None: its default for the output (1024 for the cube layouts).
rotate: (rx, ry, rz) in degrees, as --rotate: the planet turns by ry about its axis, then by rz
  about z and rx about x; a list of such rotations applies them in turn, as several --rotate.
  flip: mirror through the y-z plane (--flip), before the rotations.
filter: {filters} (--filter). lobes: the lanczos kernel's lobes, 2 to 8 (--lobes).
fast, jitter: --fast, --jitter.
progress: called as progress(done, total) in rows, on the calling thread, a few times a second;
  an exception it raises stops the render and is raised. Ctrl-C stops the render within a
  moment and raises KeyboardInterrupt.
dtype: numpy.float32 (linear, values above 1 kept), numpy.uint8 or numpy.uint16 (gamma 2.2,
  clamped, the samples an 8- or 16-bit PNG of the same render holds).
generate: {generators} draws the orientation grid instead of reading an image (-g).

The interpreter's lock is released while the render runs on all processors, so that other
threads (another conversion among them) go on meanwhile.)";

const char kReadDoc[] = R"(Reads an image file of any format the command line reads (PNG, JPEG, TIFF, OpenEXR, Radiance
HDR, WebP ...) as an RGBA array: float32 linear light, or with dtype numpy.uint8 or
numpy.uint16 gamma-2.2 codes. Raises OSError (with errno when the system refused the file) with
the command line's message, "Could not load PATH: REASON".)";

const char kWriteDoc[] = R"(Writes the image array in the format the path's extension chooses, as the command line writes
its output: to a hidden temporary beside it that takes its name once complete. sixteen_bit,
float and quality are --sixteen-bit, --float and --quality. output, the image's projection,
marks an OpenEXR file of a lat-long or cube map as an environment map and gives a TIFF of
{georeferenced} its CRS and geotransform (the image must then be of the projection's shape),
on the sphere of body (--body; the Earth when None), as a Cloud Optimized GeoTIFF with cog
(--cog); output_pole and output_polar_limit place a map centred on a pole. Bad options raise
ValueError, a file the system refuses OSError with errno.)";

const char kConvertFileDoc[] = R"(Converts files into another exactly as the command line does (kartovel -i input input_path
-o output output_path ...), streaming the output a band of rows at a time, so that maps larger
than memory would hold as arrays are converted: the file written is the command line's, byte
for byte. The keywords are convert's and the command line's options of files: sixteen_bit,
float, quality, mips, rgb9e5, zstd, body, cog, rows ((A, B) for --rows A:B) and face (the --face
of a faces output). Several inputs (several -i): input_path a list of paths, each of the input
keyword's type, or of dicts with the keys "path", "input", "extent", "pole" and "polar_limit",
as convert takes them. Errors as for convert and write; the input's file errors raise OSError.)";

// The docstring with the table's names in the place of each {name}.
std::string Documented(const char *text)
{
    // The lists are taken from the conversion's own tables when the module is loaded, so a type or
    // filter added there shows up in Python's help without an edit here.
    const std::pair<const char *, std::string> names[] = {
        {"{inputs}", ConversionChoiceList(ConversionChoices::kInputs)},
        {"{outputs}", ConversionChoiceList(ConversionChoices::kOutputs)},
        {"{placed}", ConversionChoiceNames(ConversionChoices::kPlacedInputs)},
        {"{poles}", ConversionChoiceNames(ConversionChoices::kPoleMaps)},
        {"{georeferenced}", ConversionChoiceNames(ConversionChoices::kGeoreferencedOutputs)},
        {"{filters}", ConversionChoiceList(ConversionChoices::kFilters)},
        {"{generators}", ConversionChoiceList(ConversionChoices::kGenerators)},
    };
    std::string doc = text;
    for (const auto &[key, value] : names) {
        // Every occurrence is replaced: {poles} stands twice in the text of convert. The search
        // goes on behind the inserted names, so inserted text is not searched again. Other braces,
        // such as those of the dict examples, match no key and stay.
        for (size_t at = doc.find(key); at != std::string::npos; at = doc.find(key, at + value.size())) {
            doc.replace(at, strlen(key), value);
        }
    }
    return doc;
}

} // namespace

PYBIND11_MODULE(kartovel, module)
{
    module.doc() = kModuleDoc;
    module.attr("__version__") = kKartovelVersion;
    // Looked up once, while the module is being imported, to be the default of dtype in convert
    // and read. Importing kartovel therefore needs numpy.
    py::object float32 = py::module_::import("numpy").attr("float32");
    // pybind11 keeps the pointers of the docstrings.
    static const std::string convertDoc = Documented(kConvertDoc), writeDoc = Documented(kWriteDoc),
                             convertFileDoc = Documented(kConvertFileDoc);
    // pybind11 pairs the parameters of the lambda with the py::arg list by position. They are all
    // py::object, so two swapped names would still compile and only mix up the options: a new
    // keyword has to go in the same place in both. Everything after the image can be given by name
    // only.
    module.def(
        "convert",
        [](py::object image, py::object input, py::object output, py::object size, py::object rotate, py::object flip,
           py::object filter, py::object lobes, py::object fast, py::object jitter, py::object extent, py::object pole,
           py::object polarLimit, py::object outputPole, py::object outputPolarLimit, py::object progress,
           py::object dtype, py::object generate) {
            ConversionKeywords k;
            k.input = input, k.output = output, k.size = size, k.rotate = rotate, k.flip = flip, k.filter = filter;
            k.lobes = lobes, k.fast = fast, k.jitter = jitter, k.extent = extent, k.pole = pole;
            k.polarLimit = polarLimit, k.outputPole = outputPole, k.outputPolarLimit = outputPolarLimit;
            k.generate = generate;
            return Convert(image, k, progress, dtype);
        },
        convertDoc.c_str(), py::arg("image") = py::none(), py::kw_only(), py::arg("input") = "latlong",
        py::arg("output") = "cube", py::arg("size") = py::none(), py::arg("rotate") = py::make_tuple(0, 0, 0),
        py::arg("flip") = false, py::arg("filter") = "gaussian", py::arg("lobes") = py::none(),
        py::arg("fast") = false, py::arg("jitter") = false, py::arg("extent") = py::none(),
        py::arg("pole") = py::none(), py::arg("polar_limit") = py::none(), py::arg("output_pole") = py::none(),
        py::arg("output_polar_limit") = py::none(), py::arg("progress") = py::none(), py::arg("dtype") = float32,
        py::arg("generate") = py::none());
    module.def("read", &Read, kReadDoc, py::arg("path"), py::kw_only(), py::arg("dtype") = float32);
    // Keywords that write does not take stay None in the record, which SettingsOf reads as not
    // given. The output defaults to None here, unlike in convert, so a plain image is written
    // without any projection recorded.
    module.def(
        "write",
        [](py::object path, py::object image, py::object sixteenBit, py::object floatSamples, py::object quality,
           py::object output, py::object outputPole, py::object outputPolarLimit, py::object body, py::object cog) {
            ConversionKeywords k;
            k.sixteenBit = sixteenBit, k.floatSamples = floatSamples, k.quality = quality, k.output = output;
            k.outputPole = outputPole, k.outputPolarLimit = outputPolarLimit, k.body = body, k.cog = cog;
            Write(path, image, k);
        },
        writeDoc.c_str(), py::arg("path"), py::arg("image"), py::kw_only(), py::arg("sixteen_bit") = false,
        py::arg("float") = false, py::arg("quality") = py::none(), py::arg("output") = py::none(),
        py::arg("output_pole") = py::none(), py::arg("output_polar_limit") = py::none(), py::arg("body") = py::none(),
        py::arg("cog") = false);
    // The parameters and the py::arg list have to keep the same order here too, and this is the
    // longest of the lists. The switches default to false and the valued options to None; Truth
    // reads both as off, while the other options test for None alone.
    module.def(
        "convert_file",
        [](py::object inputPath, py::object outputPath, py::object input, py::object output, py::object size,
           py::object rotate, py::object flip, py::object filter, py::object lobes, py::object fast, py::object jitter,
           py::object extent, py::object pole, py::object polarLimit, py::object outputPole,
           py::object outputPolarLimit, py::object sixteenBit, py::object floatSamples, py::object quality,
           py::object mips, py::object rgb9e5, py::object zstd, py::object body, py::object cog, py::object rows,
           py::object face, py::object progress, py::object generate) {
            ConversionKeywords k;
            k.input = input, k.output = output, k.size = size, k.rotate = rotate, k.flip = flip, k.filter = filter;
            k.lobes = lobes, k.fast = fast, k.jitter = jitter, k.extent = extent, k.pole = pole;
            k.polarLimit = polarLimit, k.outputPole = outputPole, k.outputPolarLimit = outputPolarLimit;
            k.sixteenBit = sixteenBit, k.floatSamples = floatSamples, k.quality = quality, k.mips = mips;
            k.rgb9e5 = rgb9e5, k.zstd = zstd, k.body = body, k.cog = cog, k.rows = rows, k.face = face;
            k.generate = generate;
            ConvertFile(inputPath, outputPath, k, progress);
        },
        convertFileDoc.c_str(), py::arg("input_path"), py::arg("output_path"), py::kw_only(),
        py::arg("input") = "latlong", py::arg("output") = "cube", py::arg("size") = py::none(),
        py::arg("rotate") = py::make_tuple(0, 0, 0), py::arg("flip") = false, py::arg("filter") = "gaussian",
        py::arg("lobes") = py::none(), py::arg("fast") = false, py::arg("jitter") = false,
        py::arg("extent") = py::none(), py::arg("pole") = py::none(), py::arg("polar_limit") = py::none(),
        py::arg("output_pole") = py::none(), py::arg("output_polar_limit") = py::none(),
        py::arg("sixteen_bit") = false, py::arg("float") = false, py::arg("quality") = py::none(),
        py::arg("mips") = false, py::arg("rgb9e5") = false, py::arg("zstd") = false, py::arg("body") = py::none(),
        py::arg("cog") = false, py::arg("rows") = py::none(), py::arg("face") = py::none(),
        py::arg("progress") = py::none(), py::arg("generate") = py::none());
}
