#!/usr/bin/python3
"""A share that went away, as a hard NFS or SMB mount shows it: mounted at the folder named first,
it has a folder Music whose files exist in name only. Looking one up, listing Music, opening or
reading anything there never returns (until this process ends, when the kernel fails every
request still waiting). Everything else answers at once."""
import errno
import stat
import sys
import threading

from fusepy import FUSE, FuseOSError, Operations

FOREVER = threading.Event()


class HungShare(Operations):
    def getattr(self, path, fh=None):
        if path in ("/", "/Music"):
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
        if path.startswith("/Music/"):
            FOREVER.wait()
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        if path == "/Music":
            FOREVER.wait()
        return [".", ".."] + (["Music"] if path == "/" else [])

    def open(self, path, flags):
        FOREVER.wait()

    def read(self, path, size, offset, fh):
        FOREVER.wait()


if __name__ == "__main__":
    FUSE(HungShare(), sys.argv[1], foreground=True, nothreads=False, ro=True)
