"""What an option's value may hold where the bundle writes it into another
file's syntax. Each format escapes what it can carry in its own module; what no
generated file can carry (a line ends its field, a control character, bytes that
are not UTF-8) is refused here, before anything is made."""

from .messages import fail, unwritable

# What Python's and the formats' readers take as the end of a line.
LINE_BREAKS = "\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029"


def fault(value, tab=False):
    """What in `value` cannot be written into a generated file, in words, or None.
    Bytes of the command line that are not UTF-8 arrive as surrogate escapes."""
    for c in value:
        if c in LINE_BREAKS:
            return "a line break"
        if "\ud800" <= c <= "\udfff":
            return "bytes that are not UTF-8"
        if c == "\t" and tab:
            continue
        if ord(c) < 32 or 0x7f <= ord(c) < 0xa0:
            return f"the control character U+{ord(c):04X}"
    return None


def check(option, value, where, tab=False):
    """Stops the bundle where `value` (None: not given) holds what `where` cannot carry."""
    found = fault(value, tab) if value is not None else None
    if found:
        fail(unwritable(option, value, found, where))
