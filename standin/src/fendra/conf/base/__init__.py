"""Base configuration APIs."""
