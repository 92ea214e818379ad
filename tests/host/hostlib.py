"""Helpers shared by the host's end-to-end tests."""
import os
import sys

sys.path.insert(0, os.path.join(os.environ.get(
    "TESSIL_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))),
    "tests", "harness"))
import tessil  # noqa: E402

MODULE_LINE = 'LoadModule hosttest_module "{build}/mod_hosttest.so"\n'


def httpd(conf="", children=None, timeout=None, module=True, port=None):
    """A tessil-httpd with the test module loaded ahead of conf."""
    return tessil.Httpd((MODULE_LINE if module else "") + conf, load_module=False,
                        children=children, timeout=timeout, port=port)


def parse_response(data):
    """(status, {lower name: [values]}, body) of one raw HTTP/1.x response."""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return status, headers, body


def info_fields(body):
    """The key=value lines of /hosttest/info as a dict."""
    out = {}
    for line in body.decode().splitlines():
        key, sep, value = line.partition("=")
        if sep and not line.startswith("in: "):
            out[key] = value
    return out
