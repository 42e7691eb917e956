"""Resources written into a built Windows image (PE32 or PE32+), as a resource
compiler and a linker would have put them there: the resource section is built
anew from the image's own resources and the ones added, the sections after it
(the base relocations) move up to make room, and the headers follow.

Errors in the image or the icon raise ValueError with a reason to show."""

import array
import struct
import sys

RT_ICON, RT_GROUP_ICON, RT_VERSION = 3, 14, 16
ENGLISH_US = 0x409  # the language windres gives a resource when its .rc names none
UNICODE = 1200  # the code page of the version strings

RESOURCE, SECURITY, BASERELOC = 2, 4, 5  # data directory entries
MOVABLE = {BASERELOC}  # read only through its directory entry: it can move
INITIALIZED_DATA = 0x40
SUBDIRECTORY = 0x80000000


def icon_group(ico):
    """The images of an .ico and the RT_GROUP_ICON that lists them as RT_ICON 1..n,
    made as windres makes them."""
    if len(ico) < 6 or struct.unpack_from("<HH", ico) != (0, 1):
        raise ValueError("not a Windows icon (.ico)")
    count = struct.unpack_from("<H", ico, 4)[0]
    if count == 0 or len(ico) < 6 + 16 * count:
        raise ValueError("a Windows icon without images" if count == 0 else "a Windows icon cut short")
    images, group = [], struct.pack("<HHH", 0, 1, count)
    for i in range(count):
        width, height, colors, _, planes, bits, size, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        if size == 0 or offset + size > len(ico):
            raise ValueError("a Windows icon cut short")
        images.append(ico[offset:offset + size])
        # An entry that leaves planes and bits at 0 gets them from its colour count.
        planes = planes or 1
        if not bits:
            while (1 << bits) < colors:
                bits += 1
        group += struct.pack("<BBBBHHIH", width, height, colors, 0, planes, bits, size, i + 1)
    return images, group


def _node(key, value=b"", value_length=0, text=False, children=()):
    """A VS_VERSIONINFO node: its length, its value's length, its type, its key,
    then the value and the children, each at a 32-bit boundary."""
    data = struct.pack("<HHH", 0, value_length, int(text)) + key.encode("utf-16-le") + b"\0\0"
    for part in ([value] if value else []) + list(children):
        data += b"\0" * (-len(data) % 4) + part
    return struct.pack("<H", len(data)) + data[2:]


def version_info(numbers, strings):
    """An RT_VERSION: the four version numbers as file and product version, a
    Windows GUI or console program for Windows NT, and US English strings."""
    ms, ls = numbers[0] << 16 | numbers[1], numbers[2] << 16 | numbers[3]
    fixed = struct.pack("<13I", 0xFEEF04BD, 0x10000, ms, ls, ms, ls, 0, 0, 0x40004, 1, 0, 0, 0)
    table = [_node(key, (value + "\0").encode("utf-16-le"), len(value.encode("utf-16-le")) // 2 + 1, True)
             for key, value in strings.items()]
    translation = _node("Translation", struct.pack("<HH", ENGLISH_US, UNICODE), 4)
    return _node("VS_VERSION_INFO", fixed, len(fixed), children=[
        _node("StringFileInfo", text=True, children=[_node(f"{ENGLISH_US:04x}{UNICODE:04x}", text=True,
                                                           children=table)]),
        _node("VarFileInfo", text=True, children=[translation])])


def program_resources(ico, numbers, strings):
    """The resources of a program's icon (an .ico's bytes, or None) and version information."""
    added = {}
    if ico is not None:
        images, group = icon_group(ico)
        for number, image in enumerate(images, 1):
            added[RT_ICON, number, ENGLISH_US] = image
        added[RT_GROUP_ICON, 1, ENGLISH_US] = group
    added[RT_VERSION, 1, ENGLISH_US] = version_info(numbers, strings)
    return added


def _align(value, alignment):
    return -(-value // alignment) * alignment


class _Image:
    """A PE image's headers, parsed where they lie in `data` (a bytearray)."""

    def __init__(self, data):
        self.data = data
        if len(data) < 64 or data[:2] != b"MZ":
            raise ValueError("not a Windows image")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0" or len(data) < pe + 24:
            raise ValueError("not a Windows image")
        self.file_header = pe + 4
        count, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
        self.optional = pe + 24
        magic = struct.unpack_from("<H", data, self.optional)[0]
        if magic not in (0x10B, 0x20B):
            raise ValueError("neither a PE32 nor a PE32+ image")
        directories = self.optional + (96 if magic == 0x10B else 112)
        self.directory_count = min(struct.unpack_from("<I", data, directories - 4)[0], 16)
        self.directories = directories
        self.sections = self.optional + optional_size
        self.section_count = count
        if self.sections + 40 * count > len(data):
            raise ValueError("a Windows image cut short")

    def get(self, offset, fmt="<I"):
        return struct.unpack_from(fmt, self.data, offset)[0]

    def put(self, offset, value, fmt="<I"):
        struct.pack_into(fmt, self.data, offset, value)

    def directory(self, index):
        if index >= self.directory_count:
            return 0, 0
        return struct.unpack_from("<II", self.data, self.directories + 8 * index)

    def set_directory(self, index, address, size):
        struct.pack_into("<II", self.data, self.directories + 8 * index, address, size)

    def section(self, i):
        """[header offset, virtual size, address, raw size, raw offset]."""
        at = self.sections + 40 * i
        return [at] + list(struct.unpack_from("<IIII", self.data, at + 8))

    def file_offset(self, rva, size):
        for i in range(self.section_count):
            _, virtual_size, address, raw_size, raw = self.section(i)
            if address <= rva and rva + size <= address + min(raw_size, virtual_size or raw_size):
                return raw + rva - address
        raise ValueError(f"resource data at 0x{rva:x} lies outside the image's sections")


def _read_tree(image, start, rva):
    """The resources below the directory at `rva` (file offset `start`) as
    {(type, name, language): (data, code page)}; a name is a number or a text."""
    data, found = image.data, {}

    def name(field):
        if not field & SUBDIRECTORY:
            return field
        at = start + (field & ~SUBDIRECTORY)
        length = struct.unpack_from("<H", data, at)[0]
        return data[at + 2:at + 2 + 2 * length].decode("utf-16-le")

    def walk(offset, path):
        if len(path) == 3:
            raise ValueError("a resource directory deeper than type, name and language")
        named, numbered = struct.unpack_from("<HH", data, start + offset + 12)
        for i in range(named + numbered):
            field, target = struct.unpack_from("<II", data, start + offset + 16 + 8 * i)
            key = path + (name(field),)
            if target & SUBDIRECTORY:
                walk(target & ~SUBDIRECTORY, key)
            elif len(key) == 3:
                address, size, codepage = struct.unpack_from("<III", data, start + target)
                at = image.file_offset(address, size)
                found[key] = (bytes(data[at:at + size]), codepage)
            else:
                raise ValueError("a resource above the language level")

    try:
        walk(0, ())
    except (struct.error, UnicodeDecodeError, RecursionError):
        raise ValueError("its resource directory is damaged") from None
    return found


def _order(keys):
    """Named entries first, by name, then numbered ones, by number, as the format asks."""
    return sorted(keys, key=lambda k: (0, k.upper(), k) if isinstance(k, str) else (1, k, ""))


def _tree_bytes(resources, rva):
    """The resource section for {(type, name, language): (data, code page)} placed at `rva`."""
    tree = {}
    for (kind, name, language), leaf in resources.items():
        tree.setdefault(kind, {}).setdefault(name, {})[language] = leaf
    tables = [tree] + [tree[k] for k in _order(tree)] + \
        [tree[k][n] for k in _order(tree) for n in _order(tree[k])]
    offset, table_at = 0, []
    for table in tables:
        table_at.append(offset)
        offset += 16 + 8 * len(table)
    string_at = {}
    for text in _order({key for table in tables for key in table if isinstance(key, str)}):
        string_at[text] = offset
        offset += 2 + len(text.encode("utf-16-le"))
    offset = _align(offset, 4)
    leaves = [tree[k][n][lang] for k in _order(tree) for n in _order(tree[k]) for lang in _order(tree[k][n])]
    entry_at = offset
    offset += 16 * len(leaves)
    data_at = []
    for data, _ in leaves:
        offset = _align(offset, 8)
        data_at.append(offset)
        offset += len(data)

    out = bytearray(offset)
    next_table, next_leaf = 1, 0
    for table, at in zip(tables, table_at):
        keys = _order(table)
        named = sum(isinstance(k, str) for k in keys)
        struct.pack_into("<IIHHHH", out, at, 0, 0, 0, 0, named, len(keys) - named)
        for i, key in enumerate(keys):
            field = string_at[key] | SUBDIRECTORY if isinstance(key, str) else key
            if isinstance(table[key], dict):
                target = table_at[next_table] | SUBDIRECTORY
                next_table += 1
            else:
                target = entry_at + 16 * next_leaf
                next_leaf += 1
            struct.pack_into("<II", out, at + 16 + 8 * i, field, target)
    for text, at in string_at.items():
        encoded = text.encode("utf-16-le")
        out[at:at + 2 + len(encoded)] = struct.pack("<H", len(encoded) // 2) + encoded
    for i, ((data, codepage), at) in enumerate(zip(leaves, data_at)):
        struct.pack_into("<IIII", out, entry_at + 16 * i, rva + at, len(data), codepage, 0)
        out[at:at + len(data)] = data
    return bytes(out)


def checksum(data, field):
    """The PE checksum of an image whose checksum field is at offset `field`."""
    words = array.array("H")
    words.frombytes(bytes(data[:field]) + b"\0\0\0\0" + bytes(data[field + 4:]) + b"\0" * (len(data) % 2))
    if sys.byteorder == "big":
        words.byteswap()
    total = sum(words)
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


def with_resources(image_bytes, added):
    """The image with the resources `added` ({(type, name, language): data}) in place of
    every resource of their types, its other resources kept, and without its
    Authenticode signature, which the change would break."""
    image = _Image(bytearray(image_bytes))
    data = image.data
    sections = sorted((image.section(i) for i in range(image.section_count)), key=lambda s: s[2])
    raw_end = max((s[4] + s[3] for s in sections if s[3]), default=0)

    # The signature's certificates lie at the end, outside every section.
    address, size = image.directory(SECURITY)
    end = len(data)
    if size:
        if address < raw_end or address + size > len(data):
            raise ValueError("its signature is not at the end of the file")
        end = address
        image.set_directory(SECURITY, 0, 0)
    overlay = bytes(data[raw_end:end])
    if not overlay.strip(b"\0"):
        overlay = b""  # the padding that signing leaves before the certificates

    rva, size = image.directory(RESOURCE)
    here = [s for s in sections if s[2] <= rva < s[2] + max(s[1], s[3])] if size else []
    if not here:
        raise ValueError("it has no resource section")
    section = here[0]
    header, virtual_size, address, raw_size, raw = section
    if rva != address:
        raise ValueError("its resource section holds more than the resources")
    after = sections[sections.index(section) + 1:]
    for index in range(image.directory_count):
        if index in (RESOURCE, SECURITY):
            continue
        at, length = image.directory(index)
        if length and address <= at < address + max(virtual_size, raw_size):
            raise ValueError("its resource section holds more than the resources")
        if length and index not in MOVABLE and any(s[2] <= at < s[2] + max(s[1], s[3]) for s in after):
            raise ValueError("a section that cannot move follows the resource section")
    file_alignment = image.get(image.optional + 36)
    section_alignment = image.get(image.optional + 32)
    # A linker may leave the last raw size unaligned; the next section still starts aligned.
    span = _align(raw_size, file_alignment)
    for s in after:
        moving = [i for i in MOVABLE if s[2] <= image.directory(i)[0] < s[2] + max(s[1], s[3])]
        if not moving or (s[3] and s[4] < raw + span):
            raise ValueError("a section that cannot move follows the resource section")
    if any(s[3] and s[4] > raw for s in sections if s not in after and s is not section):
        raise ValueError("a section that cannot move follows the resource section")

    resources = {key: leaf for key, leaf in _read_tree(image, image.file_offset(rva, 16), rva).items()
                 if key[0] not in {k[0] for k in added}}
    resources.update({key: (value, 0) for key, value in added.items()})
    tree = _tree_bytes(resources, address)

    new_raw = _align(len(tree), file_alignment)
    moved = _align(len(tree), section_alignment) - _align(virtual_size or raw_size, section_alignment)
    shifted = new_raw - span
    image.put(header + 8, len(tree))
    image.put(header + 16, new_raw)
    image.set_directory(RESOURCE, address, len(tree))
    for s in after:
        image.put(s[0] + 12, s[2] + moved)
        if s[3]:
            image.put(s[0] + 20, s[4] + shifted)
    for index in MOVABLE:
        at, length = image.directory(index)
        if length and any(s[2] <= at < s[2] + max(s[1], s[3]) for s in after):
            image.set_directory(index, at + moved, length)
    last = max(start + max(length, raw_length)
               for _, length, start, raw_length, _ in (image.section(i) for i in range(image.section_count)))
    image.put(image.optional + 56, _align(last, section_alignment))
    if image.get(header + 36) & INITIALIZED_DATA:
        image.put(image.optional + 8, image.get(image.optional + 8) + shifted)
    symbols = image.get(image.file_header + 8)
    if symbols >= raw + span:
        image.put(image.file_header + 8, symbols + shifted)

    out = data[:raw] + tree + b"\0" * (new_raw - len(tree)) + data[raw + span:raw_end] + overlay
    field = image.optional + 64
    struct.pack_into("<I", out, field, checksum(out, field))
    return bytes(out)
