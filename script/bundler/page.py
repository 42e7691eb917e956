"""The release folder's download page (index.html) and latest.json, made from the
repository's record of its files: plain HTML with its CSS, no script, one column
that reads on a phone."""

import functools
import html
import shlex

TITLES = {"linux-x64": "Linux, x86-64", "linux-arm64": "Linux, ARM64 (aarch64)",
          "windows-x64": "Windows, 64-bit", "windows-x86": "Windows, 32-bit"}
KINDS = {"deb": "Debian, Ubuntu (.deb)", "rpm": "Fedora, RHEL, openSUSE (.rpm)", "tar.gz": "folder archive (.tar.gz)",
         "msi": "installer (.msi)", "zip": "folder archive (.zip)"}
FORMAT_ORDER = ["deb", "rpm", "tar.gz", "msi", "zip"]

STYLE = """
:root { color-scheme: light dark; --line: #8884; --soft: #8881; }
body { margin: 0; font: 16px/1.5 system-ui, -apple-system, "Segoe UI", sans-serif; }
main { max-width: 46rem; margin: 0 auto; padding: 1rem; }
h1 { margin: .5rem 0 0; font-size: 1.8rem; }
h2 { margin-top: 2rem; padding-bottom: .2rem; border-bottom: 1px solid var(--line); font-size: 1.3rem; }
h3 { margin-bottom: .3rem; font-size: 1.05rem; }
.lead { margin-top: .2rem; opacity: .8; }
p code { overflow-wrap: anywhere; }
ul.files { list-style: none; padding: 0; margin: 0; }
ul.files li { padding: .6rem .8rem; margin: .5rem 0; border: 1px solid var(--line); border-radius: .4rem; }
ul.files a { font-weight: 600; overflow-wrap: anywhere; }
.kind, .size { opacity: .75; font-size: .9rem; }
code.sha256 { display: block; font-size: .8rem; overflow-wrap: anywhere; opacity: .85; }
pre { background: var(--soft); border: 1px solid var(--line); border-radius: .4rem; padding: .6rem .8rem;
      font-size: .85rem; white-space: pre-wrap; overflow-wrap: anywhere; }
details { margin: .4rem 0; }
summary { cursor: pointer; font-weight: 600; }
footer { margin: 2rem 0 1rem; font-size: .85rem; opacity: .7; }
"""


def order(compare):
    """Versions newest first, as `compare` orders them."""
    return lambda versions: sorted(set(versions), key=functools.cmp_to_key(compare), reverse=True)


def by_target(state):
    targets = {}
    for entry in state["files"]:
        targets.setdefault(entry["target"], []).append(entry)
    return {t: targets[t] for t in TITLES if t in targets}


def newest(entries, compare):
    return order(compare)([e["version"] for e in entries])[0]


def current(entries, compare):
    """For each format the newest version's file: a release may bring some formats only."""
    best = {}
    for e in entries:
        if e["format"] not in best or compare(e["version"], best[e["format"]]["version"]) > 0:
            best[e["format"]] = e
    return sorted_files(best.values())


def sorted_files(entries):
    return sorted(entries, key=lambda e: (FORMAT_ORDER.index(e["format"]), e["path"]))


def latest(state, compare):
    """latest.json: for each target its newest version, and each package's address and SHA-256."""
    compare = functools.partial(compare, "deb")
    platforms = {}
    for target, entries in by_target(state).items():
        version = newest(entries, compare)
        platforms[target] = {"version": version, "packages": {
            e["format"]: dict({"url": f"{state['url']}/{e['path']}", "sha256": e["sha256"], "size": e["size"]},
                              **({"reach": e["reach"]} if "reach" in e else {}))
            for e in current(entries, compare)}}
    overall = order(compare)([p["version"] for p in platforms.values()])
    return {"name": state["name"], "version": overall[0] if overall else None, "platforms": platforms}


def size(count):
    for unit in ("bytes", "KB", "MB", "GB"):
        if count < 1000 or unit == "GB":
            return f"{count} {unit}" if unit == "bytes" else f"{count:.1f} {unit}"
        count /= 1000


def file_list(entries):
    out = ['<ul class="files">']
    for e in sorted_files(entries):
        path = html.escape(e["path"])
        out.append(f'<li><a class="file" href="{path}">{html.escape(e["path"].rsplit("/", 1)[-1])}</a> '
                   f'<span class="kind">{html.escape(KINDS[e["format"]])}</span><br>'
                   f'<span class="size" data-bytes="{e["size"]}">{size(e["size"])}</span> '
                   + reach_text(e) +
                   '<span class="kind">SHA-256</span>'
                   f'<code class="sha256">{e["sha256"]}</code></li>')
    out.append("</ul>")
    return out


class Syntax(str):
    """A word of a command on the page that is the shell's own syntax (&&)."""


def shell_word(word):
    """A word of a command on the page as the user's shell reads it back (the
    repository's address among them); Syntax as it is."""
    return word if isinstance(word, Syntax) else shlex.quote(word)


def reach_text(entry):
    """Where a Linux package runs, beside its size (nothing for an entry that does not say)."""
    reach = entry.get("reach")
    if not reach or not reach.get("glibc"):
        return ""
    systems = ", ".join(f"{name} {release}" for name, release in reach.get("oldest", {}).items())
    return (f'<span class="reach" data-glibc="{html.escape(reach["glibc"])}">runs on glibc '
            f'{html.escape(reach["glibc"])} or newer' + (f": {html.escape(systems)} and later" if systems else "")
            + "</span> ")


def commands(kind, lines):
    """Shell commands to copy, each a list of words: shell-quoted, then the page's escapes."""
    return [f'<pre class="commands" data-for="{kind}"><code>'
            + "\n".join(html.escape(" ".join(shell_word(w) for w in line)) for line in lines) + "</code></pre>"]


def html_page(state, compare):
    name, url = state["name"], state["url"]
    compare = functools.partial(compare, "deb")
    targets = by_target(state)
    versions = {t: newest(entries, compare) for t, entries in targets.items()}
    overall = order(compare)(versions.values())
    formats = {e["format"] for e in state["files"]}
    title = html.escape(state.get("title", name))
    out = ["<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
           '<meta name="viewport" content="width=device-width, initial-scale=1">',
           f"<title>{title} {html.escape(overall[0])}: downloads</title>", f"<style>{STYLE}</style>", "</head>",
           "<body>", "<main>", f"<h1>{title}</h1>"]
    if state.get("description"):
        out.append(f'<p class="lead">{html.escape(state["description"])}</p>')
    out.append(f'<p>Latest version: <strong id="version">{html.escape(overall[0])}</strong></p>')

    if "deb" in formats:
        out += ['<h2 id="apt">Install with apt (Debian, Ubuntu)</h2>',
                "<p>Once per machine: the repository's key and its source, then the program. "
                f"After that, <code>sudo apt upgrade</code> brings each new version. The commands need "
                "<code>sudo</code> and <code>curl</code>: as root, leave out <code>sudo</code>; where "
                "<code>curl</code> is missing, <code>apt install curl</code> first. Or download the .deb below "
                f"and install it with <code>sudo apt install ./</code> and its file name: it enrols the "
                "repository itself, so that <code>apt upgrade</code> brings the next versions too.</p>"]
        out += commands("apt", [
            ["sudo", "mkdir", "-p", "/etc/apt/keyrings"],
            ["sudo", "curl", "-fsSLo", f"/etc/apt/keyrings/{name}.gpg", f"{url}/{name}.gpg"],
            ["sudo", "curl", "-fsSLo", f"/etc/apt/sources.list.d/{name}.sources", f"{url}/{name}.sources"],
            ["sudo", "apt", "update", Syntax("&&"), "sudo", "apt", "install", name]])
    if "rpm" in formats:
        out += ['<h2 id="dnf">Install with dnf (Fedora, RHEL)</h2>',
                "<p>Once per machine: the repository, then the program (dnf asks once to accept the "
                f"repository's key). After that, <code>sudo dnf upgrade</code> brings each new version. The "
                "commands need <code>sudo</code> and <code>curl</code>: as root, leave out <code>sudo</code>; "
                "where <code>curl</code> is missing, <code>dnf install curl</code> first.</p>"]
        out += commands("dnf", [
            ["sudo", "curl", "-fsSLo", f"/etc/yum.repos.d/{name}.repo", f"{url}/{name}.repo"],
            ["sudo", "dnf", "install", name]])
    out.append(f'<p class="key">The packages and indexes are signed with the key <code>{state["key"]}</code> '
               f'(<a href="{html.escape(name)}.asc">{html.escape(name)}.asc</a>).</p>')

    for target, entries in targets.items():
        version = versions[target]
        out.append(f'<h2 id="{target}">{html.escape(TITLES[target])}: {html.escape(version)}</h2>')
        if target.startswith("windows") and any(e["format"] == "msi" for e in entries):
            out.append(f"<p>Open the .msi to install {title}. A newer version's .msi upgrades the installed one "
                       "in place; an older one is refused. The .zip holds the same folder, to unpack "
                       f"anywhere and start {title}.exe from.</p>")
        out += file_list(current(entries, compare))

    shown = {e["path"] for entries in targets.values() for e in current(entries, compare)}
    earlier = [e for e in state["files"] if e["path"] not in shown]
    if earlier:
        out.append('<h2 id="earlier">Earlier versions</h2>')
        for version in order(compare)(e["version"] for e in earlier):
            out.append(f"<details><summary>{title} {html.escape(version)}</summary>")
            for target, entries in targets.items():
                chosen = [e for e in entries if e["version"] == version and e["path"] not in shown]
                if chosen:
                    out.append(f"<h3>{html.escape(TITLES[target])}</h3>")
                    out += file_list(chosen)
            out.append("</details>")
    out += [f'<footer><a href="latest.json">latest.json</a> names the newest packages for programs that look '
            "for updates themselves.</footer>", "</main>", "</body>", "</html>", ""]
    return "\n".join(out)

