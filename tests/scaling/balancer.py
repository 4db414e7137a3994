"""nginx as the scaling tests and benchmarks run it: a block of docs/scaling.md inside a
configuration of the run's own, so that the document shows what is tried.

The document's fenced blocks are its commands and configurations; a test picks one by a line
that it contains and checks that the block names each address it will replace exactly once.
"""

from __future__ import annotations

import re
import shutil
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
DOCUMENT = ROOT / "docs" / "scaling.md"
STREAM_MODULE = Path("/usr/lib/nginx/modules/ngx_stream_module.so")

# Around a documented stream block: files of the run's own, nginx in the foreground, and a
# number of workers that shows a client's datagrams reaching different workers.
_CONFIGURATION = """\
load_module {module};
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log info;
worker_processes {workers};
events {{ worker_connections {connections}; }}

{stream}
"""


class DocumentError(Exception):
    """docs/scaling.md does not hold the block that a test expects."""


def missing() -> str | None:
    """What of nginx is not installed, or None."""
    if shutil.which("nginx") is None or not STREAM_MODULE.exists():
        return "needs nginx with its stream module (apt-get install nginx libnginx-mod-stream)"
    return None


def documented_block(language: str, marker: str, addresses: tuple[str, ...] = ()) -> str:
    """The one fenced block of `language` in docs/scaling.md that contains the line part
    `marker`; each of `addresses` must occur in it exactly once."""
    document = DOCUMENT.read_text()
    blocks = [block for block in re.findall(rf"^```{language}\n(.*?)^```$", document, re.M | re.S)
              if marker in block]
    if len(blocks) != 1:
        raise DocumentError(f"docs/scaling.md has {len(blocks)} {language} blocks with "
                            f"{marker!r}, expected one")
    for address in addresses:
        if blocks[0].count(address) != 1:
            raise DocumentError(f"the {language} block with {marker!r} in docs/scaling.md "
                                f"does not name {address} once")
    return blocks[0]


def commands(block: str) -> list[str]:
    """The command lines of a shell block: without comments and empty lines."""
    return [line for line in block.splitlines() if line.strip() and not line.startswith("#")]


def configuration(work: Path, stream: str, workers: int = 2, connections: int = 256) -> str:
    """A whole nginx configuration around `stream` whose files are in `work`."""
    return _CONFIGURATION.format(module=STREAM_MODULE, work=work, workers=workers,
                                 connections=connections, stream=stream)


def command(work: Path, *arguments: str) -> list[str]:
    """The nginx command line for the configuration `work`/nginx.conf."""
    return [shutil.which("nginx") or "nginx", "-p", str(work), "-e",
            str(work / "nginx-error.log"), "-c", str(work / "nginx.conf"), *arguments]
