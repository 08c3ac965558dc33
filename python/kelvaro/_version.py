"""Version of the kelvaro package (read by the build backend without importing the package);
the same as the project version in CMakeLists.txt, which kelvaroLib reports."""

__version__ = "0.2.0"
