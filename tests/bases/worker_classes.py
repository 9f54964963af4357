"""Orchestrator classes for the worker-base tests."""


def make_worker_class(bases, **members):
    """An orchestrator class; the device classification defaults to none."""
    defaults = {
        "_get_logical_virtual_devices": lambda self: [],
        "_get_logical_physical_devices": lambda self: [],
        "_get_logical_devices": lambda self: [],
        "_wait_for_devices_to_be_ready": lambda self: None,
        "_write_final_actual_tb_yaml_file": lambda self: None,
    }
    defaults.update(members)
    return type("Orchestrator", (bases.BringUpWorkerBase,), defaults)
