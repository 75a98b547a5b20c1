# SPDX-License-Identifier: Apache-2.0
"""python3 -m velto_dask triage --scheduler ADDRESS [--velto PATH] [--share N]
   (--elf-dir DIR | --elf FILE) DUMP... [velto triage's options]"""
import sys

from velto_dask.triage import main

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
