"""The framework's job runner: the parts the clean orchestrator uses."""
