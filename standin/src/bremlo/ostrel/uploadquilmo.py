"""Upload of a run's log archive to the site's log-archive service.

Only sites with the service have this module: it cannot be imported unless
BREMLO_QUILMO_URL names the service.
"""

import os

# Checked first: a site without the service pays for no HTTP client.
if not os.environ.get("BREMLO_QUILMO_URL"):
    raise ImportError("no log-archive service configured (BREMLO_QUILMO_URL is not set)")

import requests

from bremlo.utils.deadline import exchange_deadline

# The most of the service's reply that is read (BREMLO_QUILMO_MAX_REPLY_BYTES).
MAX_REPLY_BYTES = 1 << 20
# Bytes asked of the reply at a time.
_CHUNK = 64 * 1024


def _read_body(response, limit):
    """The reply's body, or None when it is longer than ``limit`` bytes (the
    rest is not read, so a reply that never ends costs no more)."""
    chunks, size = [], 0
    try:
        for chunk in response.iter_content(chunk_size=_CHUNK):
            size += len(chunk)
            if size > limit:
                return None
            chunks.append(chunk)
    finally:
        response.close()
    return b"".join(chunks)


def upload_via_rest(archive_name):
    """POST the archive at ``archive_name`` to the service; return the reply.

    The time-out bounds the whole upload, the reply's body included.  A
    reply longer than the bound fails the upload, since its link could not
    be read.  A redirect is not followed (the client would repeat the
    request as a GET without the archive): it fails the upload."""
    if archive_name is None:
        raise ValueError("no log archive to upload")
    url = os.environ.get("BREMLO_QUILMO_URL")
    if not url:
        raise ValueError("no log-archive service configured (BREMLO_QUILMO_URL is not set)")
    timeout = float(os.environ.get("BREMLO_QUILMO_TIMEOUT") or 30)
    limit = int(os.environ.get("BREMLO_QUILMO_MAX_REPLY_BYTES") or MAX_REPLY_BYTES)
    with open(archive_name, "rb") as archive:
        files = {"archive": (os.path.basename(archive_name), archive, "application/zip")}
        with exchange_deadline(timeout, "the log archive upload"):
            response = requests.post(url, files=files, timeout=timeout, allow_redirects=False, stream=True)
            body = _read_body(response, limit)
    if body is None:
        raise RuntimeError(
            f"the log-archive service answered {response.status_code} {response.reason} "
            f"with a reply longer than {limit} bytes"
        )
    # The body read is the response's content from now on (json(), text).
    response._content = body
    if 300 <= response.status_code < 400:
        raise RuntimeError(
            f"the log-archive service answered {response.status_code} {response.reason} "
            "instead of taking the archive"
        )
    return response
