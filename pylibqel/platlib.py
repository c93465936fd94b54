"""Prints the platform site folder of this interpreter for an install prefix,
relative to that prefix: where `cmake --install` puts the pylibqel module.

    python3 platlib.py <prefix>
"""
import os
import sys
import sysconfig


def platlib(prefix):
    prefix = os.path.normpath(prefix)
    schemes = sysconfig.get_scheme_names()
    # Debian: the distribution's own packages go to /usr/lib/python3/dist-packages.
    if prefix == "/usr" and "deb_system" in schemes:
        return sysconfig.get_path("platlib", "deb_system", vars={"base": prefix, "platbase": prefix})
    # The interpreter's default folder for installed packages, when it lies
    # under the prefix (Debian: /usr/local/lib/python3.X/dist-packages).
    default = os.path.normpath(sysconfig.get_path("platlib"))
    if prefix != "/usr" and os.path.commonpath([default, prefix]) == prefix:
        return default
    return sysconfig.get_path("platlib", "posix_prefix", vars={"base": prefix, "platbase": prefix})


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    print(os.path.relpath(platlib(sys.argv[1]), os.path.normpath(sys.argv[1])))
