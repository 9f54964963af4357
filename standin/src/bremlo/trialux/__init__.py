"""The framework's section harness: steps and section reporters."""
