"""Result objects and report identities of the framework."""
