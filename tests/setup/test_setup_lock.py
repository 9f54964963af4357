"""One set-up of a venv at a time: another one waits for it, then finds done
what it has done."""

import fcntl

import pytest
from setup_runs import ONE_TEST, SETUP_TIMEOUT, clone, offline_env, script, script_env


@pytest.mark.long(5)
def test_set_ups_wait_for_the_one_under_way_and_make_the_venv_once(checkout, tmp_path, start):
    venv = tmp_path / "venv"
    venv.mkdir()
    env = offline_env(BREMLO_VENV=venv)
    with open(venv / ".bremlo-setup.lock", "a") as held:
        # The set-up under way, as far as the two below can tell.
        fcntl.flock(held, fcntl.LOCK_EX)
        runs = [start(script(checkout, "bootstrap.sh"), env=env, log=f"run{i}.log") for i in range(2)]
        for run in runs:
            run.wait_for(lambda run=run: "Waiting for another set-up" in run.output, "a wait for the lock")
        assert not (venv / "pyvenv.cfg").exists()

    outputs = []
    for run in runs:
        status = run.wait()
        outputs.append(run.output)
        # Offline, both stop at the pinned dependencies, with the venv whole.
        assert status != 0 and "Installing dependencies" in run.output, run.output
    assert sum(output.count("Creating virtual environment") for output in outputs) == 1, outputs


@pytest.mark.heavy
def test_the_tests_and_the_examples_started_together_both_pass(tmp_path, start):
    checkout = clone(tmp_path / "checkout")
    env = script_env(BREMLO_VENV=tmp_path / "venv", BREMLO_DEMO_DIR=tmp_path / "runs")
    tests = start(["bash", "scripts/test.sh", *ONE_TEST], cwd=checkout, env=env, log="tests.log")
    demo = start(["bash", "scripts/demo.sh"], cwd=checkout, env=env, log="demo.log")
    assert tests.wait(SETUP_TIMEOUT) == 0, tests.output
    assert demo.wait(SETUP_TIMEOUT) == 0, demo.output
    # The one that waited found everything done: it built nothing anew.
    waited = [run for run in (tests, demo) if "Waiting for another set-up" in run.output]
    assert len(waited) == 1, (tests.output, demo.output)
    assert "Installing" not in waited[0].output.split("Waiting for another set-up", 1)[1], waited[0].output
