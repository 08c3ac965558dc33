"""The ``kelvaro`` command line (``kelvaro.cli:main``; ``python3 -m kelvaro`` runs it too).

``common`` holds what every command shares, ``sharded`` the options and commands of sharded
folders, ``commands`` the commands on one store, ``main`` the parser and the exit statuses.
"""

from .main import main

__all__ = ["main"]
