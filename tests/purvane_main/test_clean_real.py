"""The clean phase and the run results with the real loader, report server
and clean engine: forked device workers, records read back for the task
tables, the archive, the results post and the report e-mail."""

import json
import os
import zipfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def real_run(pm, tmp_path, monkeypatch):
    monkeypatch.chdir(ROOT)  # the example clean files name their images relative to it
    monkeypatch.setattr(pm, "DOMAIN", "example.test")
    monkeypatch.setattr(pm, "INTERNAL", False)
    monkeypatch.setenv("USER", "tester")

    def build(clean_file):
        run = tmp_path / "runinfo" / "Purvane_run"
        run.mkdir(parents=True)
        testbed = pm.testbed_loader.load("examples/testbed.yaml")
        clean_files = [os.path.join("examples", clean_file)]
        obj = pm.PurvaneMain.__new__(pm.PurvaneMain)
        obj.__dict__.update(
            testbed=testbed,
            clean_files=clean_files,
            cleaninfo=pm.PurvaneFileLoader(testbed=testbed).load(*clean_files),
            image_sets=[],
            clean_devices=None,
            bringup=None,
            debug=False,
            no_logdir=False,
            runinfo_dir=str(run),
            archive_dir=str(tmp_path / "archive"),
            no_archive_subdir=False,
            no_upload=False,
            reporter=pm.PurvaneReporter(directory=str(run), logfile=str(run / "Purvane.log")),
            result_id="R1",
            submitter="tester",
            user="tester",
            cli="purvane -clean_file " + clean_files[0],
            runtime_env=pm.get_runtime_env(),
            watchdeck=False,
            task_summary=None,
            task_details=None,
        )
        return obj

    return build


def rows(runner):
    return {row.split(".")[1].split(".")[0]: row.split()[-1] for row in runner.task_summary.split("\n")}


def test_clean_records_results_archives_posts_and_mails(real_run, http_server, smtp_sink):
    runner = real_run("clean.yaml")
    runner.do_clean_if_required()
    assert rows(runner) == {"uut": "PASSED", "edge2": "PASSED"}
    assert "edge2 PASSED" in runner.task_details
    assert os.path.exists(os.path.join(runner.runinfo_dir, "clean_config.yaml"))

    runner.result_postback_token, runner.result_postback_url = "tok", http_server.url
    http_server.reply({"status": 200, "body": json.dumps({"log_viewer_link": "http://viewer/R1"})})
    runner.upload_results_to_zandery_if_required()
    (request,) = http_server.requests()
    assert request.headers["authorization"] == "tok"
    archive = zipfile.ZipFile(runner.archive_name)
    assert {"report.json", "clean_config.yaml"} <= set(archive.namelist())

    runner.send_detailed_clean_email_report_to_user(None, "")
    (message,) = smtp_sink.messages()
    assert " Report\r\n" in message["data"]
    assert "edge2" in message["data"] and "PASSED" in message["data"]


def test_failed_device_fails_the_phase_after_closing_the_reporting(real_run):
    runner = real_run("clean-missing-image.yaml")
    with pytest.raises(Exception, match="edge2"):
        runner.do_clean_if_required()
    assert rows(runner) == {"uut": "PASSED", "edge2": "FAILED"}
