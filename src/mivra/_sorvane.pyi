"""Self-test companion: counts the destructor calls that reach two cells."""

def reset(*args: object) -> None:
    """Zero both counts and clear both wrong-address flags."""

def register_destructor_1() -> None:
    """Register the counting destructor for cell 1 on this thread."""

def register_destructor_reset_1() -> None:
    """Register, for cell 1, the destructor that sets count 1 to 100."""

def unregister_destructor_1() -> int:
    """Remove this thread's registrations of cell 1; 1 if any, else 0."""

def register_destructor_2() -> None:
    """Register the counting destructor for cell 2 on this thread."""

def unregister_destructor_2() -> int:
    """Remove this thread's registrations of cell 2; 1 if any, else 0."""

def get_destructor_called_1() -> int:
    """Calls that reached cell 1; RuntimeError if one came with a wrong value."""

def get_destructor_called_2() -> int:
    """Calls that reached cell 2; RuntimeError if one came with a wrong value."""
