"""Kartovel's conversions of planet and sky maps between map projections, on numpy arrays and files."""
import os
from typing import Callable, Literal, Mapping, Optional, Sequence, Tuple, TypedDict, Union

import numpy as np
import numpy.typing as npt

__version__: str

_InputType = Literal["latlong", "l", "cube", "c", "cubex", "x", "hstrip", "h", "vcross", "v", "faces", "f",
                    "mercator", "m", "gall-peters", "g", "orthographic", "o", "polar", "p", "auto", "a"]
_OutputType = Literal["latlong", "l", "cube", "c", "cubex", "x", "hstrip", "h", "vcross", "v", "faces", "f",
                     "ktx2", "k", "dds", "d", "mercator", "m", "gall-peters", "g", "orthographic", "o", "polar", "p"]
_FaceName = Literal["px", "nx", "py", "ny", "pz", "nz"]
_Filter = Literal["gaussian", "area", "lanczos"]
_Pole = Literal["north", "south"]
_Extent = Tuple[float, float, float, float]
_Rotation = Tuple[float, float, float]
_Image = npt.NDArray[Union[np.uint8, np.uint16, np.float16, np.float32]]
_Faces = Union[Mapping[_FaceName, _Image], Sequence[_Image], _Image]
_Progress = Callable[[int, int], object]
_SampleType = Union[type[np.float32], type[np.uint8], type[np.uint16], np.dtype]
_Path = Union[str, os.PathLike[str]]

class _InputOptions(TypedDict, total=False):
    input: _InputType
    extent: Optional[_Extent]
    pole: Optional[_Pole]
    polar_limit: Optional[float]

class _ImageInput(_InputOptions):
    """One of several inputs of convert: -i TYPE and the options after it, with its image."""
    image: Union[_Image, _Faces]

class _FileInput(_InputOptions):
    """One of several inputs of convert_file: -i TYPE FILE and the options after it."""
    path: _Path

def convert(image: Union[_Image, _Faces, Sequence[_ImageInput], None] = None, *, input: _InputType = "latlong",
            output: _OutputType = "cube", size: Optional[int] = None,
            rotate: Union[_Rotation, list[_Rotation]] = (0, 0, 0), flip: bool = False,
            filter: _Filter = "gaussian",
            lobes: Optional[int] = None, fast: bool = False, jitter: bool = False, extent: Optional[_Extent] = None,
            pole: Optional[_Pole] = None, polar_limit: Optional[float] = None, output_pole: Optional[_Pole] = None,
            output_polar_limit: Optional[float] = None, progress: Optional[_Progress] = None,
            dtype: _SampleType = np.float32,
            generate: Optional[Literal["grid1", "g"]] = None) -> Union[np.ndarray, dict[_FaceName, np.ndarray]]:
    """Renders the image, a map of the input projection, into the output projection and returns it
    (an RGBA array, or for output="faces" a dict of the six face arrays). Several inputs: a list of
    dicts, one for each -i with its image and options."""

def read(path: _Path, *, dtype: _SampleType = np.float32) -> np.ndarray:
    """Reads an image file of any format the command line reads as an RGBA array."""

def write(path: _Path, image: _Image, *, sixteen_bit: bool = False, float: bool = False,
          quality: Optional[int] = None, output: Optional[_OutputType] = None, output_pole: Optional[_Pole] = None,
          output_polar_limit: Optional[float] = None, body: Optional[str] = None, cog: bool = False) -> None:
    """Writes the image array in the format the path's extension chooses, as the command line writes."""

def convert_file(input_path: Union[_Path, Sequence[Union[_Path, _FileInput]], None], output_path: _Path, *,
                 input: _InputType = "latlong", output: _OutputType = "cube", size: Optional[int] = None,
                 rotate: Union[_Rotation, list[_Rotation]] = (0, 0, 0), flip: bool = False,
            filter: _Filter = "gaussian",
                 lobes: Optional[int] = None, fast: bool = False, jitter: bool = False,
                 extent: Optional[_Extent] = None, pole: Optional[_Pole] = None, polar_limit: Optional[float] = None,
                 output_pole: Optional[_Pole] = None, output_polar_limit: Optional[float] = None,
                 sixteen_bit: bool = False, float: bool = False, quality: Optional[int] = None, mips: bool = False,
                 rgb9e5: bool = False, zstd: bool = False, body: Optional[str] = None, cog: bool = False,
                 rows: Optional[Tuple[int, int]] = None, face: Optional[_FaceName] = None,
                 progress: Optional[_Progress] = None, generate: Optional[Literal["grid1", "g"]] = None) -> None:
    """Converts files into another exactly as the command line does, streaming the output."""
