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


def upload_via_rest(archive_name):
    """POST the archive at ``archive_name`` to the service; return the reply.

    The time-out bounds the whole upload.  A redirect is not followed (the
    client would repeat the request as a GET without the archive): it fails
    the upload."""
    if archive_name is None:
        raise ValueError("no log archive to upload")
    url = os.environ.get("BREMLO_QUILMO_URL")
    if not url:
        raise ValueError("no log-archive service configured (BREMLO_QUILMO_URL is not set)")
    timeout = float(os.environ.get("BREMLO_QUILMO_TIMEOUT") or 30)
    with open(archive_name, "rb") as archive:
        files = {"archive": (os.path.basename(archive_name), archive, "application/zip")}
        with exchange_deadline(timeout, "the log archive upload"):
            response = requests.post(url, files=files, timeout=timeout, allow_redirects=False)
    if 300 <= response.status_code < 400:
        raise RuntimeError(
            f"the log-archive service answered {response.status_code} {response.reason} "
            "instead of taking the archive"
        )
    return response
