"""Stand-in for the fendra device library."""
