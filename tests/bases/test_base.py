import logging

import pytest
from worker_classes import make_worker_class


def test_loading_sets_exports_loggers_and_constants(bases):
    assert bases.__all__ == ["BringUpBase", "BringUpWorkerBase"]
    assert logging.getLogger("bremlo.topology.loader").level == logging.WARNING
    assert bases.level_to_set == logging.WARNING
    assert bases.AUTOCONFIG_FORKED_LOG_PATTERN == "{parent}_DeviceLaunch_:pid-{pid}"
    assert (bases.DEFAULT_MAX_POST_LAUNCH_WAIT_MINUTES, bases.SECONDS_PER_MINUTE) == (45, 60)
    assert bases.LOGICAL_DEVICE_KEYS_TO_IGNORE == ["logical"]
    assert bases.LOGICAL_INTERFACE_KEYS_TO_IGNORE == ["type", "boundToInterface"]
    assert bases.TIME_FORMAT == "%Y%b%d_%H:%M:%S.%f"
    assert issubclass(bases.BringUpWorkerBase, bases.BringUpBase)
    assert bases.BringUpBase.__module__ == "bremlo.bringup.bases"


WORKER_OPERATIONS = [
    "__init__", "authenticate", "set_skip_teardown", "set_interactive", "update_help", "_update_help",
    "_set_log_level", "_store_exception", "_raise_stored_exception_if_present", "_raise_exception",
    "_is_physical_device", "_is_virtual_device", "_is_logical_device", "_get_logical_virtual_devices",
    "_get_logical_physical_devices", "_get_logical_devices", "_write_final_actual_tb_yaml_file",
    "launch_topology", "_get_actual_device_name", "_process_tb_config", "_populate_intf_name_xref",
    "_interface_is_present", "_populate_enhanced_logical_testbed_config", "_testbed_name_alias_processing",
    "_merge_testbed_configs", "_add_device_aliases", "_add_interface_aliases",
    "_logical_itf_name_assign_succeeded", "tear_down_topology", "_launch_topology", "_tear_down_topology",
    "_wait_for_devices_to_be_ready",
]  # fmt: skip


def test_worker_operations_in_class_body_order(bases):
    names = [name for name in vars(bases.BringUpWorkerBase) if name in WORKER_OPERATIONS]
    assert names == WORKER_OPERATIONS


@pytest.mark.parametrize(
    "call",
    [
        lambda w: w.set_skip_teardown(skip=True),
        lambda w: w.set_interactive(interactive=False),
        lambda w: w._set_log_level(level=logging.WARNING),
        lambda w: w._update_help(parser=w.bringup_cli_options),
        lambda w: w._store_exception(exceptionToSave=ValueError("kept")),
        lambda w: w.__exit__(type=None, value=None, traceback=None),
    ],
)
def test_operations_take_their_arguments_by_keyword(bases, call):
    call(make_worker_class(bases)())


def test_raise_exception_takes_its_argument_by_keyword(bases, shutdowns):
    with pytest.raises(Exception, match="boom"):
        make_worker_class(bases)()._raise_exception(exception_to_raise=ValueError("boom"))
    assert len(shutdowns) == 1


def test_constructor_reads_only_skip_teardown(bases):
    obj = bases.BringUpBase(1, 2, skip_teardown=True, other="x")
    assert (obj.called_as_context_mgr, obj.bringup_log_level, obj.skip_teardown) == (False, None, True)
    assert bases.BringUpBase().skip_teardown is False


@pytest.mark.parametrize("name", ["launch_topology", "tear_down_topology"])
def test_abstract_operations_raise_without_message(bases, name):
    with pytest.raises(NotImplementedError) as info:
        getattr(bases.BringUpBase(), name)()
    assert info.value.args == ()
    with pytest.raises(NotImplementedError):
        bases.BringUpBase()._set_log_level(10)


class Front:
    """A BringUpBase subclass recording launches and teardowns."""

    def __init__(self, bases, devices):
        calls = self.calls = []

        class Obj(bases.BringUpBase):
            logical_devices = devices

            def launch_topology(self):
                calls.append("launch")

            def tear_down_topology(self):
                calls.append("teardown")

        self.obj = Obj()


def test_context_without_logical_devices_only_logs(bases, caplog):
    front = Front(bases, [])
    caplog.set_level(logging.INFO, "bremlo.bringup.bases")
    with front.obj as entered:
        assert entered is front.obj
    assert front.obj.called_as_context_mgr is True
    assert front.calls == []
    assert [r.message for r in caplog.records] == [
        "Launching dynamic topology ...",
        "Tearing down dynamic topology ...",
    ]


def test_messages_go_to_the_logger_global_in_place_at_the_call(bases, monkeypatch):
    seen = []

    class Stub:
        def __getattr__(self, level):
            return lambda *args: seen.append((level, *args))

    front = Front(bases, [])
    monkeypatch.setattr(bases, "logger", Stub())
    with front.obj:
        pass
    assert seen == [("info", "Launching dynamic topology ..."), ("info", "Tearing down dynamic topology ...")]


def test_context_with_logical_devices_tears_down_and_lets_block_error_through(bases):
    front = Front(bases, ["R1"])
    with pytest.raises(KeyError), front.obj:
        raise KeyError("block")
    assert front.calls == ["launch", "teardown"]
    assert front.obj.__exit__(None, None, None) is False


def test_plain_base_with_logical_devices_fails_entry(bases, monkeypatch):
    monkeypatch.setattr(bases.BringUpBase, "logical_devices", ["R1"])
    obj = bases.BringUpBase()
    with pytest.raises(NotImplementedError):
        obj.__enter__()
    assert obj.called_as_context_mgr is True


@pytest.mark.parametrize(
    "option, clean_config, root, expected, asyncio_level",
    [
        ("DEBUG", None, logging.ERROR, logging.DEBUG, logging.INFO),
        ("loud", {"log_level": "error"}, logging.CRITICAL, logging.CRITICAL, logging.WARNING),
        ("", {"log_level": "Error"}, logging.INFO, logging.ERROR, logging.WARNING),
        (None, {"log_level": "Error"}, logging.INFO, logging.ERROR, logging.WARNING),
        (None, None, logging.DEBUG, logging.DEBUG, logging.INFO),
        (None, {"other": 1}, logging.WARNING, logging.WARNING, logging.WARNING),
        (None, "not a mapping", logging.WARNING, logging.WARNING, logging.WARNING),
        # undecodable bytes (a surrogate escape) make an unknown word, not a crash
        ("info\udcff", None, logging.ERROR, logging.ERROR, logging.WARNING),
        (None, {"log_level": "\udcff"}, logging.INFO, logging.INFO, logging.WARNING),
    ],
)
def test_log_level_derivation(bases, option, clean_config, root, expected, asyncio_level, monkeypatch):
    monkeypatch.setattr(logging.getLogger(), "level", root)
    chosen = []

    class Obj(bases.BringUpBase):
        bringup_clean_config = clean_config

        def _set_log_level(self, level):
            chosen.append(level)

    obj = Obj()
    obj.bringup_log_level = option
    obj._derive_and_set_log_level()
    assert chosen == [expected]
    assert logging.getLogger("asyncio").level == asyncio_level


def test_log_level_missing_clean_config_logs_debug_line(bases, caplog):
    class Obj(bases.BringUpBase):
        def _set_log_level(self, level):
            pass

    caplog.set_level(logging.DEBUG, "bremlo.bringup.bases")
    Obj()._derive_and_set_log_level()
    assert "Did not find bringup/log_level in clean configuration." in caplog.messages


def test_log_level_that_is_not_text_fails(bases):
    class Obj(bases.BringUpBase):
        bringup_clean_config = {"log_level": 10}  # noqa: RUF012 - class-level, as orchestrators set it

        def _set_log_level(self, level):
            pass

    with pytest.raises(AttributeError):
        Obj()._derive_and_set_log_level()


def test_worker_set_log_level_sets_the_bring_up_loggers(bases):
    worker = make_worker_class(bases)()
    worker._set_log_level(logging.ERROR)
    for name in ("bremlo.bringup.bases", "bremlo.purvane.bringup_signals", "bremlo.purvane.utils"):
        assert logging.getLogger(name).level == logging.ERROR
