"""``python -m vorlane.dense.structural``: the vorlane-ssim command (see ``--help``)."""

import sys

from ._cli import main

if __name__ == "__main__":
    sys.exit(main())
