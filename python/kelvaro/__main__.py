"""``python3 -m kelvaro``: the command line."""

import sys

from .cli import main

sys.exit(main())
