"""Report trees of the job runner."""


def _get(section, name, default=None):
    if isinstance(section, dict):
        return section.get(name, default)
    return getattr(section, name, default)


def build_report_tree(section, node):
    """Add ``section`` and, below it, its details and child sections to ``node``."""
    result = _get(section, "result", "")
    child = node.add_child("{} {}".format(_get(section, "id", ""), str(result).upper()))
    for detail in _get(section, "details", None) or []:
        child.add_child(str(detail))
    for sub in _get(section, "sections", None) or []:
        build_report_tree(sub, child)
    return child
