"""The Python module against the command line: the same conversions give the same samples, the
options are refused with the command line's messages, a render can be watched, interrupted and run
on two threads at once, and a round trip beats OpenCV's remap route on the quality bench's truth."""

import ast
import errno
import importlib.machinery
import importlib.util
import math
import os
import re
import signal
import subprocess
import sys
import threading
import tracemalloc

import cv2
import numpy as np
import pytest

import kartovel

KARTOVEL = os.environ["KARTOVEL_BINARY"]
SOURCE_DIR = os.environ["KARTOVEL_SOURCE_DIR"]
MOON = "/usr/share/stellarium/textures/moon_4k.jpg"
FACES = ["px", "nx", "py", "ny", "pz", "nz"]


def run_cli(*arguments):
    result = subprocess.run([KARTOVEL, "-Q", *arguments], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result


def cli_refusal(*arguments):
    result = subprocess.run([KARTOVEL, "-Q", *arguments], capture_output=True, text=True)
    assert result.returncode == 1
    return result.stderr.rstrip("\n")


def decoded(path):
    """A file as OpenCV decodes it, in RGBA order (the samples the file holds, not ours)."""
    image = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
    assert image is not None, path
    if image.ndim == 2:
        image = image[:, :, None]
    if image.shape[2] == 4:
        return cv2.cvtColor(image, cv2.COLOR_BGRA2RGBA)
    return cv2.cvtColor(image, cv2.COLOR_BGR2RGB)


@pytest.fixture(scope="module")
def fixture_png(tmp_path_factory):
    """A small asymmetric lat-long map with alpha: an "F" in two colours over a gradient, so that a
    flip, a turn or a swapped channel cannot pass."""
    height, width = 48, 96
    y, x = np.mgrid[0:height, 0:width]
    image = np.zeros((height, width, 4), np.uint8)
    image[..., 0] = (x * 255 // (width - 1)).astype(np.uint8)
    image[..., 1] = (y * 255 // (height - 1)).astype(np.uint8)
    image[..., 2] = 40
    image[..., 3] = 255 - (x % 7) * 20
    image[8:40, 20:26] = (250, 250, 20, 255)   # the stem
    image[8:14, 20:44] = (20, 220, 250, 255)   # the top bar
    image[20:25, 20:38] = (250, 30, 160, 200)  # the middle bar
    path = tmp_path_factory.mktemp("fixture") / "f.png"
    cv2.imwrite(str(path), cv2.cvtColor(image, cv2.COLOR_RGBA2BGRA))
    return path


# Conversions as the command line's arguments and the module's keywords alike.
CONVERSIONS = [
    ("cube", {"output": "cube", "size": 16}, ["-o", "cube"], ["-S", "16"]),
    ("cubex area", {"output": "cubex", "size": 12, "filter": "area"}, ["-o", "cubex"], ["-S", "12", "--filter", "area"]),
    ("mercator turned and mirrored", {"output": "mercator", "size": 64, "rotate": (30, -75, 10), "flip": True},
     ["-o", "mercator"], ["-S", "64", "--flip", "--rotate", "30", "-75", "10"]),
    ("gall-peters fast", {"output": "gall-peters", "size": 50, "fast": True}, ["-o", "g"], ["-S", "50", "--fast"]),
    ("orthographic", {"output": "orthographic", "size": 40, "rotate": (-45, 30, 0)}, ["-o", "o"],
     ["-S", "40", "--rotate", "-45", "30", "0"]),
    ("latlong", {"output": "latlong", "size": 30}, ["-o", "l"], ["-S", "30"]),
    ("turned twice", {"output": "latlong", "size": 30, "rotate": [(0, 90, 0), (30, 0, 0)], "flip": True},
     ["-o", "l"], ["-S", "30", "--flip", "--rotate", "0", "90", "0", "--rotate", "30", "0", "0"]),
    ("polar south to 50", {"output": "polar", "size": 40, "output_pole": "south", "output_polar_limit": 50},
     ["-o", "polar"], ["-S", "40", "--pole", "south", "--polar-limit", "50"]),
    ("lanczos of 3 lobes", {"output": "cubex", "size": 12, "filter": "lanczos", "lobes": 3}, ["-o", "x"],
     ["-S", "12", "--filter", "lanczos", "--lobes", "3"]),
    ("part of the sphere", {"output": "latlong", "size": 30, "extent": (150, -20, -120, 45)}, ["-o", "l"],
     ["-S", "30", "--extent", "150", "-20", "-120", "45"]),
]


@pytest.mark.parametrize("name,keywords,output,options", CONVERSIONS, ids=[c[0] for c in CONVERSIONS])
@pytest.mark.parametrize("dtype,extra", [(np.uint8, []), (np.uint16, ["--sixteen-bit"])], ids=["8-bit", "16-bit"])
def test_conversions_equal_the_command_lines_files(tmp_path, fixture_png, name, keywords, output, options, dtype,
                                                   extra):
    out = tmp_path / "out.png"
    run_cli("-i", "latlong", str(fixture_png), output[0], output[1], str(out), *options, *extra)
    ours = kartovel.convert(decoded(fixture_png), input="latlong", dtype=dtype, **keywords)
    assert ours.dtype == dtype
    np.testing.assert_array_equal(ours, decoded(out))


@pytest.mark.parametrize("channels", [1, 2, 3], ids=["grey", "grey and alpha", "RGB"])
def test_fewer_channels_read_as_the_file_readers_read_them(tmp_path, fixture_png, channels):
    rgba = decoded(fixture_png)
    image = {1: rgba[..., :1], 2: rgba[..., [0, 3]], 3: rgba[..., :3]}[channels]
    source = tmp_path / "in.png"
    if channels == 1:
        cv2.imwrite(str(source), image[..., 0])  # a grey PNG
    elif channels == 2:
        # Grey and alpha, which OpenCV does not write, as the RGBA file of the same samples.
        cv2.imwrite(str(source), cv2.cvtColor(np.dstack([image[..., 0]] * 3 + [image[..., 1]]), cv2.COLOR_RGBA2BGRA))
    else:
        cv2.imwrite(str(source), cv2.cvtColor(image, cv2.COLOR_RGB2BGR))
    out = tmp_path / "out.png"
    run_cli("-i", "latlong", str(source), "-o", "cube", str(out), "-S", "16")
    np.testing.assert_array_equal(kartovel.convert(image, size=16, dtype=np.uint8), decoded(out))


def test_faces_in_and_out_equal_the_command_lines_six_files(tmp_path, fixture_png):
    run_cli("-i", "latlong", str(fixture_png), "-o", "faces", str(tmp_path / "sky.png"), "-S", "16")
    faces = kartovel.convert(decoded(fixture_png), output="faces", size=16, dtype=np.uint8)
    assert list(faces) == FACES
    for face in FACES:
        np.testing.assert_array_equal(faces[face], decoded(tmp_path / ("sky_%s.png" % face)))
    run_cli("-i", "faces", str(tmp_path / "sky.png"), "-o", "latlong", str(tmp_path / "back.png"), "-S", "20")
    back = decoded(tmp_path / "back.png")
    # The faces as the command line reads them: their files' gAMA chunk (1/2.2 to five digits) is not
    # quite the 2.2 of an 8-bit array, and a sample near the edge between two levels may tell.
    faces = {face: kartovel.read(tmp_path / ("sky_%s.png" % face)) for face in FACES}
    # Every form of six faces: a dict, a sequence, one 6 x S x S x 4 array, auto.
    stack = np.stack([faces[face] for face in FACES])
    for image, input_type in [(faces, "faces"), ([faces[f] for f in FACES], "faces"), (stack, "faces"),
                              (stack, "f"), (list(stack), "auto")]:
        np.testing.assert_array_equal(kartovel.convert(image, input=input_type, output="latlong", size=20,
                                                       dtype=np.uint8), back)


# Maps of the other inputs, made by the command line from the fixture: its arguments after -o TYPE
# FILE, and the module's keywords that read them back.
MAPS = [
    ("mercator", ["-S", "64"], {}),
    ("gall-peters", ["-S", "64", "--rotate", "0", "40", "0"], {}),
    ("orthographic", ["-S", "48", "--rotate", "-30", "0", "0"], {}),
    ("polar", ["-S", "48", "--pole", "south", "--polar-limit", "50"], {"pole": "south", "polar_limit": 50}),
]


@pytest.mark.parametrize("projection,arguments,keywords", MAPS, ids=[m[0] for m in MAPS])
def test_every_input_projection_reads_as_the_command_line_reads_it(tmp_path, fixture_png, projection, arguments,
                                                                   keywords):
    source, out = tmp_path / "map.png", tmp_path / "out.png"
    run_cli("-i", "latlong", str(fixture_png), "-o", projection, str(source), *arguments)
    options = [a for k, v in keywords.items() for a in ("--" + k.replace("_", "-"), str(v))]
    run_cli("-i", projection, str(source), *options, "-o", "cube", str(out), "-S", "16")
    # The map as the command line reads it (its gAMA chunk, not an 8-bit array's 2.2).
    ours = kartovel.convert(kartovel.read(source), input=projection, output="cube", size=16, dtype=np.uint8,
                            **keywords)
    np.testing.assert_array_equal(ours, decoded(out))


def test_several_inputs_are_drawn_over_each_other_as_by_the_command_line(tmp_path, fixture_png):
    """A whole map, a polar cap over its south and a tile over part of it: each input's options
    apply to it alone, in the order given, as after each -i."""
    cap, tile = tmp_path / "cap.png", tmp_path / "tile.png"
    run_cli("-g", "grid1", "-o", "polar", str(cap), "-S", "40", "--pole", "south", "--polar-limit", "40")
    run_cli("-g", "grid1", "-o", "latlong", str(tile), "-S", "20", "--rotate", "0", "90", "0")
    arguments = ["-i", "latlong", str(fixture_png),
                 "-i", "polar", str(cap), "--pole", "south", "--polar-limit", "40",
                 "-i", "latlong", str(tile), "--extent", "-30", "-10", "60", "50"]
    run_cli(*arguments, "-o", "latlong", str(tmp_path / "cli.png"), "-S", "32")
    inputs = [{"image": decoded(fixture_png)},
              {"image": decoded(cap), "input": "polar", "pole": "south", "polar_limit": 40},
              {"image": decoded(tile), "extent": (-30, -10, 60, 50)}]
    ours = kartovel.convert(inputs, output="latlong", size=32, dtype=np.uint8)
    np.testing.assert_array_equal(ours, decoded(tmp_path / "cli.png"))
    # Files: a path alone is of the input keyword's type.
    files = [fixture_png, {"path": cap, "input": "polar", "pole": "south", "polar_limit": 40},
             {"path": tile, "extent": (-30, -10, 60, 50)}]
    kartovel.convert_file(files, tmp_path / "py.png", output="latlong", size=32)
    assert (tmp_path / "py.png").read_bytes() == (tmp_path / "cli.png").read_bytes()
    # What is wrong with one input is said of it.
    with pytest.raises(ValueError, match=r"^--pole does not apply to -i latlong: only polar maps"):
        kartovel.convert([inputs[0], {"image": inputs[1]["image"], "pole": "south"}])
    with pytest.raises(ValueError, match=r'^input 1 has the key \'pol\': an input takes "image", "input"'):
        kartovel.convert([inputs[0], {"image": inputs[1]["image"], "pol": "south"}])
    with pytest.raises(ValueError,
                       match=r"^Cube map faces must be square.*\nCould not use input 1 as cube input: its shape fits"):
        kartovel.convert([inputs[0], {"image": inputs[0]["image"], "input": "cube"}])
    with pytest.raises(ValueError, match=r"^extent= is of the one input: with a list of inputs give each"):
        kartovel.convert(inputs, extent=(0, 0, 10, 10))
    with pytest.raises(ValueError, match=r"^At most 64 inputs can be given \(-i\), not 65\.$"):
        kartovel.convert_file([fixture_png] * 65, tmp_path / "o.png")


def test_float_samples_are_linear_and_kept_above_one(tmp_path):
    rng = np.random.default_rng(7)
    image = (rng.random((32, 64, 4)) * 4).astype(np.float32)
    image[..., 3] = 1
    source = tmp_path / "in.tif"
    kartovel.write(source, image, float=True)
    np.testing.assert_array_equal(kartovel.read(source), image)
    run_cli("-i", "latlong", str(source), "-o", "cube", str(tmp_path / "out.tif"), "-S", "8", "--float")
    ours = kartovel.convert(image, size=8)
    assert ours.dtype == np.float32 and ours.max() > 1
    np.testing.assert_array_equal(ours, decoded(tmp_path / "out.tif"))
    # Halves are linear too.
    np.testing.assert_allclose(kartovel.convert(image.astype(np.float16), size=8), ours, rtol=2e-3, atol=1e-3)


def test_samples_that_are_not_light_read_as_zero_with_a_warning():
    image = np.ones((16, 32, 4), np.float32)
    image[3, 4, 0] = np.nan
    image[5, 6, 1] = -1
    image[7, 8, 2] = np.inf
    clean = image.copy()
    clean[3, 4, 0] = clean[5, 6, 1] = clean[7, 8, 2] = 0
    with pytest.warns(RuntimeWarning, match="3 samples that were not finite or were negative were set to 0"):
        ours = kartovel.convert(image, size=8)
    np.testing.assert_array_equal(ours, kartovel.convert(clean, size=8))
    assert np.isnan(image[3, 4, 0]), "the caller's array is left as it was"


def test_convert_file_writes_the_command_lines_file(tmp_path, fixture_png):
    run_cli("-i", "l", str(fixture_png), "-o", "m", str(tmp_path / "cli.png"), "-S", "64", "--rotate", "0", "90", "0")
    kartovel.convert_file(fixture_png, tmp_path / "py.png", input="l", output="m", size=64, rotate=(0, 90, 0))
    assert (tmp_path / "py.png").read_bytes() == (tmp_path / "cli.png").read_bytes()
    run_cli("-g", "grid1", "-o", "cube", str(tmp_path / "grid.exr"), "-S", "16", "--float")
    kartovel.convert_file(None, tmp_path / "grid-py.exr", generate="grid1", output="cube", size=16, float=True)
    assert (tmp_path / "grid-py.exr").read_bytes() == (tmp_path / "grid.exr").read_bytes()


def test_read_and_write_use_the_command_lines_image_files(tmp_path, fixture_png):
    rgba = decoded(fixture_png)
    np.testing.assert_array_equal(kartovel.read(fixture_png, dtype=np.uint8), rgba)
    for name, keywords in [("a.png", {}), ("a.tif", {"sixteen_bit": True}), ("a.webp", {"quality": 100})]:
        kartovel.write(tmp_path / name, rgba, **keywords)
        assert not [p for p in os.listdir(tmp_path) if p.startswith(".")], "no temporary left"
    np.testing.assert_array_equal(decoded(tmp_path / "a.png"), rgba)
    np.testing.assert_array_equal(decoded(tmp_path / "a.tif"), rgba.astype(np.uint16) * 257)


def test_a_tiff_of_a_projection_is_written_with_the_command_lines_georeference(tmp_path, fixture_png):
    """write() of a map read back from the command line's GeoTIFF gives the same file: the CRS on
    the body named and the geotransform of the image's own size, as a Cloud Optimized GeoTIFF too."""
    for name, projection, options in [
            ("moon.tif", "mercator", {"body": "Moon"}), ("mars.tif", "mercator", {"body": "Mars", "cog": True}),
            ("cap.tif", "polar", {"pole": "south", "polar-limit": "50", "body": "Moon"})]:
        arguments = [a for k, v in options.items() for a in (["--" + k] if v is True else ["--" + k, v])]
        run_cli("-i", "latlong", str(fixture_png), "-o", projection, str(tmp_path / name), "-S", "40", *arguments)
        image = kartovel.read(tmp_path / name, dtype=np.uint8)
        keywords = {("output_" if k.startswith("pol") else "") + k.replace("-", "_"): v for k, v in options.items()}
        kartovel.write(tmp_path / ("py-" + name), image, output=projection, **keywords)
        assert (tmp_path / ("py-" + name)).read_bytes() == (tmp_path / name).read_bytes(), name
    with pytest.raises(ValueError, match=r"^A TIFF of a latlong map is georeferenced for its shape, and the image of "
                                         r"40 x 24 pixels is not of it \(a latlong map of size 24 is 48 x 24 pixels\)"):
        kartovel.write(tmp_path / "odd.tif", np.zeros((24, 40, 4), np.uint8), output="latlong")
    assert not (tmp_path / "odd.tif").exists()


def test_an_rgba_array_is_read_in_place_and_others_are_copied_once():
    rgba = np.zeros((1024, 2048, 4), np.uint8)
    rgb = np.zeros((1024, 2048, 3), np.uint8)

    def peak(image):
        kartovel.convert(image, size=4)  # modules and tables made before the count
        tracemalloc.start()
        kartovel.convert(image, size=4)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        return peak

    assert peak(rgba) < rgba.nbytes / 8
    assert peak(rgb) >= rgba.nbytes  # made RGBA first
    # A view of every other row (a row step of two rows) is read in place as well.
    assert peak(rgba[::2]) < rgba.nbytes / 8


# Options refused with the command line's own messages, given the command line's arguments.
REFUSALS = [
    ({"output": "cubemap"}, ["-o", "cubemap", "OUT"]),
    ({"input": "sphere"}, ["-i", "sphere", "IN", "-o", "cube", "OUT"]),
    ({"size": 0}, ["-S", "0"]),
    ({"size": -3}, ["-S", "-3"]),
    ({"size": "12x"}, ["-S", "12x"]),
    ({"filter": "box"}, ["--filter", "box"]),
    ({"rotate": (0, float("inf"), 0)}, ["--rotate", "0", "inf", "0"]),
    ({"rotate": (0, "30deg", 0)}, ["--rotate", "0", "30deg", "0"]),
    ({"generate": "grid9"}, ["-g", "grid9"]),
    ({"lobes": 3}, ["-i", "latlong", "IN", "-o", "cube", "OUT", "--lobes", "3"]),
    ({"filter": "lanczos", "lobes": 9}, ["--filter", "lanczos", "--lobes", "9"]),
    ({"extent": (0, 60, 10, 0)}, ["-i", "latlong", "IN", "--extent", "0", "60", "10", "0"]),
    ({"extent": (0, "north", 10, 20)}, ["-i", "latlong", "IN", "--extent", "0", "north", "10", "20"]),
    ({"extent": (10, 0, 10, 20)}, ["-i", "latlong", "IN", "--extent", "10", "0", "10", "20"]),
    ({"input": "cube", "extent": (0, 0, 10, 10)}, ["-i", "cube", "IN", "--extent", "0", "0", "10", "10"]),
    ({"generate": "grid1", "extent": (0, 0, 10, 10)}, ["-g", "grid1", "--extent", "0", "0", "10", "10"]),
    ({"input": "polar", "pole": "east"}, ["-i", "polar", "IN", "--pole", "east"]),
    ({"pole": "south"}, ["-i", "latlong", "IN", "--pole", "south"]),
    ({"generate": "grid1", "pole": "south"}, ["-g", "grid1", "--pole", "south"]),
    ({"input": "polar", "polar_limit": 90}, ["-i", "polar", "IN", "--polar-limit", "90"]),
    ({"output": "polar", "output_polar_limit": "6O"}, ["-o", "polar", "OUT", "--polar-limit", "6O"]),
    ({"output_pole": "south"}, ["-o", "cube", "OUT", "--pole", "south"]),
]


@pytest.mark.parametrize("keywords,arguments", REFUSALS, ids=[str(r[0]) for r in REFUSALS])
def test_bad_options_raise_value_error_with_the_command_lines_message(tmp_path, fixture_png, keywords, arguments):
    arguments = [str(fixture_png) if a == "IN" else str(tmp_path / "o.png") if a == "OUT" else a for a in arguments]
    message = cli_refusal(*arguments)
    with pytest.raises(ValueError) as raised:
        kartovel.convert(np.zeros((8, 16, 4), np.uint8), **keywords)
    assert str(raised.value) == message
    with pytest.raises(ValueError) as raised:
        kartovel.convert_file(fixture_png, tmp_path / "o.png", **keywords)
    assert str(raised.value) == message


@pytest.mark.parametrize("name,keywords,arguments", [
    ("x.jpg", {"sixteen_bit": True}, ["--sixteen-bit"]),
    ("x.png", {"float": True}, ["--float"]),
    ("x.tif", {"quality": 90}, ["--quality", "90"]),
    ("x.webp", {"quality": 101}, ["--quality", "101"]),
    ("x.bmp", {}, []),
    ("x.tif", {"cog": True}, ["--cog"]),
    ("x.tif", {"body": "Vulcan"}, ["--body", "Vulcan"]),
])
def test_options_the_format_cannot_take_are_refused_as_by_the_command_line(tmp_path, fixture_png, name, keywords,
                                                                          arguments):
    out = tmp_path / name
    message = cli_refusal("-i", "latlong", str(fixture_png), "-o", "cube", str(out), *arguments)
    for write in (lambda: kartovel.write(out, decoded(fixture_png), **keywords),
                  lambda: kartovel.convert_file(fixture_png, out, **keywords)):
        with pytest.raises(ValueError) as raised:
            write()
        assert str(raised.value) == message
    assert not out.exists()


def test_file_errors_raise_os_error_with_errno_and_the_command_lines_message(tmp_path, fixture_png):
    missing = tmp_path / "missing.png"
    message = cli_refusal("-i", "latlong", str(missing), "-o", "cube", str(tmp_path / "o.png"))
    for call in (lambda: kartovel.read(missing), lambda: kartovel.convert_file(missing, tmp_path / "o.png")):
        with pytest.raises(FileNotFoundError) as raised:
            call()
        assert raised.value.errno == errno.ENOENT and raised.value.strerror == message
    out = tmp_path / "no-folder" / "o.png"
    message = cli_refusal("-i", "latlong", str(fixture_png), "-o", "cube", str(out))
    for call in (lambda: kartovel.write(out, decoded(fixture_png)), lambda: kartovel.convert_file(fixture_png, out)):
        with pytest.raises(OSError) as raised:
            call()
        assert raised.value.errno == errno.ENOENT and raised.value.strerror == message
    text = tmp_path / "text.png"
    text.write_text("not an image")
    with pytest.raises(OSError) as raised:
        kartovel.read(text)
    assert str(raised.value) == cli_refusal("-i", "latlong", str(text), "-o", "cube", str(tmp_path / "o.png"))
    assert raised.value.errno is None  # the decoder's reason, not the system's


def test_images_the_projection_cannot_read_are_refused_without_harm(tmp_path, fixture_png):
    with pytest.raises(ValueError, match=r"^Cube map height must be a multiple of six pixels.*\n"
                                         r"Could not use the image as cube input: its shape fits input=\"latlong\""):
        kartovel.convert(np.zeros((16, 32, 4), np.uint8), input="cube", output="latlong")
    # input="auto" refuses an image of no layout's shape, and an extent (an array carries no CRS),
    # with the command line's lines for a plain file.
    odd = tmp_path / "odd.png"
    cv2.imwrite(str(odd), np.zeros((20, 30, 3), np.uint8))
    for keywords, options in [({}, []), ({"extent": (0, 0, 10, 10)}, ["--extent", "0", "0", "10", "10"])]:
        message = cli_refusal("-i", "auto", str(odd), *options, "-o", "cube", str(tmp_path / "o.png"))
        with pytest.raises(ValueError) as raised:
            kartovel.convert(decoded(odd), input="auto", **keywords)
        assert str(raised.value) == message.replace(str(odd), "the image")
    for image in (np.zeros((4, 8, 5), np.uint8), np.zeros((4, 8, 3), np.int64), np.zeros((0, 8, 4), np.uint8),
                  np.zeros(8, np.uint8), [np.zeros((4, 4, 4), np.uint8)] * 5, "map.png", None):
        with pytest.raises(ValueError):
            kartovel.convert(image, input="faces" if isinstance(image, list) else "latlong")
    with pytest.raises(ValueError, match="a ktx2 texture is a file|A ktx2 texture is a file"):
        kartovel.convert(np.zeros((4, 8, 4), np.uint8), output="ktx2")
    with pytest.raises(ValueError, match="^dtype must be"):
        kartovel.convert(np.zeros((4, 8, 4), np.uint8), dtype=np.int32)
    with pytest.raises(ValueError, match='^input must be a name such as "latlong", not None'):
        kartovel.convert(np.zeros((4, 8, 4), np.uint8), input=None)


def test_progress_is_told_on_the_calling_thread_and_may_stop_the_render():
    image = kartovel.convert(generate="grid1", output="latlong", size=256, dtype=np.uint8)
    calls = []
    caller = threading.get_ident()
    kartovel.convert(image, output="latlong", size=2048,
                     progress=lambda done, total: calls.append((done, total, threading.get_ident())))
    assert calls[-1][:2] == (2048, 2048) and {thread for _, _, thread in calls} == {caller}
    assert [done for done, _, _ in calls] == sorted(done for done, _, _ in calls)

    class Enough(Exception):
        pass

    def stop(done, total):
        raise Enough()

    with pytest.raises(Enough):
        kartovel.convert(image, output="latlong", size=2048, progress=stop)
    with pytest.raises(Enough):
        kartovel.convert_file(None, "never.png", generate="grid1", output="latlong", size=2048, progress=stop)
    assert not os.path.exists("never.png")


def test_ctrl_c_stops_a_render_and_raises_keyboard_interrupt(tmp_path):
    image = kartovel.convert(generate="grid1", output="latlong", size=256, dtype=np.uint8)
    for render in (lambda progress: kartovel.convert(image, output="latlong", size=8192, progress=progress),
                   lambda progress: kartovel.convert_file(None, tmp_path / "big.png", generate="grid1",
                                                          output="latlong", size=8192, progress=progress)):
        seen, started, ended = [], threading.Event(), threading.Event()

        def watch(done, total):
            seen.append(done)
            started.set()

        # Ctrl-C from another thread once the render is under way, as a terminal sends it.
        def press():
            if started.wait(60) and not ended.is_set():
                os.kill(os.getpid(), signal.SIGINT)

        presser = threading.Thread(target=press)
        presser.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                render(watch)
        finally:
            ended.set()
            started.set()
            presser.join()
        # Stopped part of the way: far fewer rows than the 8192 of the whole map were made.
        assert seen[-1] < 8192
    assert os.listdir(tmp_path) == [], "an interrupted write leaves nothing"


def test_two_conversions_run_at_once_on_two_threads():
    image = kartovel.convert(generate="grid1", output="latlong", size=512, dtype=np.uint8)
    alone = kartovel.convert(image, output="cube", size=1024)
    events, results = [], {}

    def convert(name):
        results[name] = kartovel.convert(image, output="cube", size=1024,
                                         progress=lambda done, total: events.append((name, done, total)))

    threads = [threading.Thread(target=convert, args=(name,)) for name in "ab"]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for name in "ab":
        np.testing.assert_array_equal(results[name], alone)
    # Each heard of its progress while the other was under way: the render released the lock.
    unfinished = {name: [done for n, done, total in events if n == name and done < total] for name in "ab"}
    order = [name for name, done, total in events]
    assert unfinished["a"] and unfinished["b"]
    assert order.index("b") < len(order) - 1 - order[::-1].index("a")


def test_the_stubs_give_every_function_its_keywords_and_defaults():
    """kartovel.pyi against the module: the same functions, parameters (positional or keyword
    only) and defaults as help() shows them."""
    stubs = os.path.join(os.path.dirname(kartovel.__file__), "kartovel.pyi")
    with open(stubs) as f:
        tree = ast.parse(f.read())
    stubbed = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    public = {name for name in dir(kartovel) if not name.startswith("_")}
    assert set(stubbed) == public
    for name, node in stubbed.items():
        doc = getattr(kartovel, name).__doc__
        assert len(doc.splitlines()) > 3, "%s has a docstring" % name
        # pybind11's first line: name(a: object, *, b: object = 'x', c: object = (0, 0, 0)) -> object
        line = doc.splitlines()[0]
        listed = re.findall(r"(\*|\w+)(?:: \w+)?(?: = (\([^)]*\)|[^,]+))?(?:, |$)",
                            line[line.index("(") + 1:line.rindex(") ->")])
        star = [n for n, _ in listed].index("*")
        runtime = listed[:star] + listed[star + 1:]
        arguments = node.args
        names = [a.arg for a in arguments.args] + ["*"] + [a.arg for a in arguments.kwonlyargs]
        assert names == [n for n, _ in listed], name
        defaults = [None] * (len(arguments.args) - len(arguments.defaults)) + arguments.defaults + \
            arguments.kw_defaults
        for (parameter, shown), default in zip(runtime, defaults):
            if default is None:
                assert shown == "", (name, parameter)
            elif isinstance(default, ast.Attribute):  # np.float32
                assert shown == "<class 'numpy.%s'>" % default.attr, (name, parameter)
            else:
                assert ast.literal_eval(default) == ast.literal_eval(shown), (name, parameter)


def test_the_stubs_name_every_type_and_filter_the_command_line_takes():
    stubs = os.path.join(os.path.dirname(kartovel.__file__), "kartovel.pyi")
    with open(stubs) as f:
        tree = ast.parse(f.read())
    literals = {node.targets[0].id: {ast.literal_eval(e) for e in node.value.slice.elts}
                for node in tree.body if isinstance(node, ast.Assign) and isinstance(node.value, ast.Subscript)
                and getattr(node.value.value, "id", "") == "Literal"}
    help_text = run_cli("--help").stdout

    def listed(option):
        line = next(line for line in help_text.splitlines() if line.strip().startswith(option + ":"))
        return set(re.findall(r'"([\w-]+)"', line)) | set(re.findall(r"\((\w)\)", line))

    assert literals["_InputType"] == listed("--input, -i")
    assert literals["_OutputType"] == listed("--output, -o")
    assert literals["_Filter"] == listed("--filter")


# ---------------------------------------------------------------------------------------------
# Round trip against OpenCV's remap, scored on the quality bench's truth.

def load_quality_bench():
    loader = importlib.machinery.SourceFileLoader("quality", os.path.join(SOURCE_DIR, "bench", "quality"))
    spec = importlib.util.spec_from_loader("quality", loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules["quality"] = module  # its process pool finds its functions by the module's name
    loader.exec_module(module)
    return module


def cube_directions(size, face):
    """The centre direction of every pixel of a cube face (kartovel's faces, OpenGL's orientation)."""
    quality = load_quality_bench()
    centre, right, down = quality.face_basis(quality.CUBE_FACES[face])
    v, u = (np.mgrid[0:size, 0:size] + 0.5) * 2.0 / size - 1.0
    return [centre[c] + u * right[c] + v * down[c] for c in range(3)]


def opencv_round_trip(image, size, width, height):
    """Lat-long to a cube strip and back with cv2.remap, bilinear, as the numpy packages do."""
    in_height, in_width = image.shape[:2]
    faces = []
    for face in range(6):
        x, y, z = cube_directions(size, face)
        latitude, longitude = np.arctan2(y, np.hypot(x, z)), np.arctan2(x, z)
        map_x = ((longitude + math.pi) / (2 * math.pi) * in_width - 0.5).astype(np.float32)
        map_y = ((math.pi / 2 - latitude) / math.pi * in_height - 0.5).astype(np.float32)
        faces.append(cv2.remap(image, map_x, map_y, cv2.INTER_LINEAR, borderMode=cv2.BORDER_WRAP))
    strip = np.concatenate(faces)
    row, column = np.mgrid[0:height, 0:width] + 0.5
    longitude = column / width * 2 * math.pi - math.pi
    latitude = math.pi / 2 - row / height * math.pi
    x, y, z = np.cos(latitude) * np.sin(longitude), np.sin(latitude), np.cos(latitude) * np.cos(longitude)
    d = np.stack([x, y, z])
    axis = np.argmax(np.abs(d), axis=0)
    sign = np.take_along_axis(d, axis[None], 0)[0] > 0
    face = axis * 2 + (~sign)
    map_x, map_y = np.zeros_like(x), np.zeros_like(x)
    quality = load_quality_bench()
    for k in range(6):
        centre, right, down = (np.array(v) for v in quality.face_basis(quality.CUBE_FACES[k]))
        at = face == k
        depth = np.tensordot(centre, d[:, at], 1)
        u = np.tensordot(right, d[:, at], 1) / depth
        v = np.tensordot(down, d[:, at], 1) / depth
        map_x[at] = (u + 1) / 2 * size - 0.5
        map_y[at] = (v + 1) / 2 * size - 0.5 + k * size
    return cv2.remap(strip, map_x.astype(np.float32), map_y.astype(np.float32), cv2.INTER_LINEAR,
                     borderMode=cv2.BORDER_REPLICATE)


def psnr(image, truth):
    error = np.mean((image[..., :3].astype(np.float64) - truth) ** 2)
    return 10 * math.log10(255.0 ** 2 / error)


def test_a_round_trip_through_a_cube_beats_opencv_remap_on_the_truth():
    quality = load_quality_bench()
    source = cv2.cvtColor(cv2.imread(MOON), cv2.COLOR_BGR2RGB)  # 4096 x 2048
    width, height, size = 1024, 512, 256
    cube = kartovel.convert(source, output="cube", size=size)
    ours = kartovel.convert(cube, input="cube", output="latlong", size=height, dtype=np.uint8)
    reference = opencv_round_trip(source, size, width, height)
    linear = (source.astype(np.float64) / 255.0) ** quality.GAMMA
    truth = quality.cylindrical_truth(linear, width, height, quality.latlong_axes(width, height), 8)
    truth = truth ** (1 / quality.GAMMA) * 255.0
    ours_psnr, reference_psnr = psnr(ours, truth), psnr(reference, truth)
    print("round trip PSNR against the truth: kartovel %.2f dB, OpenCV remap %.2f dB" % (ours_psnr, reference_psnr))
    assert ours_psnr > reference_psnr + 1.0
