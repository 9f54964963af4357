import argparse
import logging

from worker_classes import make_worker_class


def test_update_help_collects_worker_options_once(bases):
    worker = make_worker_class(bases)()
    worker.update_help()
    newline, indent, options = worker.cli_usage_details
    assert newline == "\n" and indent == " " * len("usage: bringup ")
    assert options.startswith("[-bringup_log_level") and options == options.rstrip()
    assert len(worker.cli_help_details) == 1 and not worker.cli_help_details[0].startswith("usage")
    worker.update_help()
    assert len(worker.cli_usage_details) == 3
    assert worker.cli_help_details == [worker.cli_help_details[0]] * 2


def test_orchestrator_parsers_follow_the_workers(bases):
    own = argparse.ArgumentParser(prog="orch", add_help=False)
    own.add_argument("-size")

    class Orchestrator(make_worker_class(bases)):
        def update_help(self):
            super().update_help()
            self._update_help(own)

    worker = Orchestrator()
    worker.update_help()
    assert len(worker.cli_usage_details) == 6 and worker.cli_usage_details[4] == " " * len("usage: orch ")
    assert worker.cli_usage_details[5] == "[-size SIZE]"
    assert len(worker.cli_help_details) == 2 and "-size" in worker.cli_help_details[1]


def test_parser_without_options_adds_only_help(bases):
    worker = make_worker_class(bases)()
    bare = argparse.ArgumentParser(prog="bare", add_help=False, description="Only text.")
    worker._update_help(bare)
    assert worker.cli_usage_details == [] and worker.cli_help_details == ["Only text.\n"]
    assert bare.usage == argparse.SUPPRESS


def test_update_help_without_parser_does_nothing(bases):
    worker = make_worker_class(bases)()
    worker.bringup_cli_options = None
    worker.update_help()
    assert worker.cli_usage_details == [] and worker.cli_help_details == []


def test_setters_and_authenticate(bases, caplog):
    worker = make_worker_class(bases)(bringup_log_level="debug")
    caplog.set_level(logging.DEBUG, "bremlo.bringup.bases")
    caplog.clear()
    worker.set_interactive(False)
    worker.set_skip_teardown(True)
    assert (worker.interactive, worker.skip_teardown) == (False, True)
    assert caplog.messages == ["Setting interactive to False."]
    assert bases.BringUpWorkerBase.authenticate("user", token="x") is None
    assert worker.authenticate() is None
