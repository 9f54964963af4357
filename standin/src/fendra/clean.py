"""The device library's default cleaner, working on simulated devices.

A simulated device keeps its images in a storage folder on this host: the
cleaner's ``storage_dir`` setting, or ``storage_dir`` in the device's clean
data, holding one sub-folder per device.  Without one, images are only
checked.
"""

import contextlib
import hashlib
import logging
import os
import shutil
import urllib.parse

logger = logging.getLogger("fendra.clean")


def _flatten_images(images):
    """Image locations of a device's ``images``, list or role form."""
    if not images:
        return []
    if isinstance(images, str):
        return [images]
    if isinstance(images, dict):
        found = []
        for value in images.values():
            if isinstance(value, dict):
                found.extend(_flatten_images(value.get("file")))
            else:
                found.extend(_flatten_images(value))
        return found
    return [image for image in images if image]


def _local_path(image):
    """The file path of a local image, or None for a remote one."""
    parsed = urllib.parse.urlparse(str(image))
    scheme = parsed.scheme.lower()
    if scheme == "":
        return str(image)
    if scheme == "file":
        return urllib.parse.unquote(parsed.path)
    return None


def _digest(path):
    sha = hashlib.sha256()
    with open(path, "rb") as fh:
        for block in iter(lambda: fh.read(1 << 16), b""):
            sha.update(block)
    return sha.hexdigest()


class DeviceClean:
    """Loads a device's images onto its simulated storage and verifies them."""

    def __init__(self, **settings):
        self.settings = settings

    def _storage_dir(self, device):
        clean = getattr(device, "clean", None) or {}
        base = clean.get("storage_dir") or self.settings.get("storage_dir")
        if not base:
            return None
        return os.path.join(os.fspath(base), str(getattr(device, "name", device)))

    def clean(self, device, steps=None, reporter=None):
        clean_data = getattr(device, "clean", None) or {}
        images = _flatten_images(clean_data.get("images"))
        storage = self._storage_dir(device)
        for image in images:
            step = steps.start(f"Load image {image}") if steps is not None else contextlib.nullcontext()
            with step:
                self._load_image(device, image, storage)
        logger.info("Device %s clean finished with %d image(s)", device, len(images))

    @staticmethod
    def _load_image(device, image, storage):
        path = _local_path(image)
        if path is None:
            logger.info("Device %s: remote image %s taken as present", device, image)
            return
        if not os.path.isfile(path):
            raise FileNotFoundError(f"image {image} for device {device} does not exist")
        if storage is None:
            logger.info("Device %s: image %s verified", device, image)
            return
        os.makedirs(storage, exist_ok=True)
        target = os.path.join(storage, os.path.basename(path))
        shutil.copyfile(path, target)
        if _digest(path) != _digest(target):
            raise OSError(f"image {image} on device {device} failed verification")
        logger.info("Device %s: image %s loaded to %s and verified", device, image, target)
