"""Device library configuration."""
