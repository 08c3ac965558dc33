"""Version of the kelvaro package (read by the build backend without importing the package)."""

__version__ = "0.1.0"
