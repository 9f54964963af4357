"""Warning routing of the framework."""

import logging
import warnings


def enable_warnings_to_log():
    """Send warnings through the logging system from now on."""
    logging.captureWarnings(True)


def enable_deprecation_warnings(module):
    """Show deprecation warnings raised from modules matching ``module``."""
    warnings.filterwarnings("default", category=DeprecationWarning, module=module)
