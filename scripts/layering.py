#!/usr/bin/env python3
"""The #include lines of lib/ and app/, the areas they connect, and the rules they must keep.

The order of the areas is written once, as arrows in the Layout section of README.md
("util <- core": core builds on util). This module reads it from there, reads every #include
of lib/ and app/, and checks them:

- order: a file includes its own area's headers and those of the areas its area builds on;
- private: an area's internal.hpp and *_internal.hpp are included by that area only;
- public: a public header (one that lib/vornet.hpp lists, and the umbrella itself) includes
  only public headers, and app/, built against the installed headers, includes nothing else;
- found: every quoted include names a file of lib/ or app/;
- links: cmake/areas.cmake links an area only with areas it builds on.

Includes that still break a rule are listed, each with its reason, in
tests/layering_allowed.txt; a listed include that no longer breaks one must leave the list.

  python3 scripts/layering.py graph [--list] [--top DIR]
        how many includes go from each area to each other (--list: which), in this tree or
        in the tree at DIR (such as an older commit unpacked with git archive)
  python3 scripts/layering.py check
        the rules; exit status 1 when one is broken
"""
import collections
import os
import re
import sys

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
ALLOW_LIST = os.path.join("tests", "layering_allowed.txt")
UMBRELLA = "lib/vornet.hpp"
UMBRELLA_FILES = (UMBRELLA, "lib/vornet.cpp")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc")

Include = collections.namedtuple("Include", "src line spelled target")
Problem = collections.namedtuple("Problem", "rule src line target why")


class LayeringError(Exception):
    """The rules themselves cannot be read (the README's order, the allow-list)."""


def area_of(path):
    """The area of a path relative to the top: lib/<area>/..., "app", "vornet" for the
    umbrella (lib/vornet.hpp and lib/vornet.cpp); "" for any other file directly in lib/,
    None outside lib/ and app/."""
    parts = path.split("/")
    if parts[0] == "app":
        return "app"
    if parts[0] == "lib":
        if len(parts) > 2:
            return parts[1]
        return "vornet" if path in UMBRELLA_FILES else ""
    return None


def is_area_private(path):
    name = os.path.basename(path)
    return name == "internal.hpp" or name.endswith("_internal.hpp")


def read_order(top=TOP):
    """What each area builds on, directly and through others, from README.md's Layout."""
    path = os.path.join(top, "README.md")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^## Layout\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    if m is None:
        raise LayeringError("README.md has no Layout section")
    direct = collections.defaultdict(set)
    for line in m.group(1).splitlines():
        if not line.startswith("    ") or "<-" not in line:
            continue
        groups = []
        for part in line.split("<-"):
            names = [n for n in re.split(r"[\s,{}]+", part) if n]
            if not names or not all(re.fullmatch(r"[a-z0-9_]+", n) for n in names):
                raise LayeringError("README.md Layout: cannot read the order line %r" % line)
            groups.append(names)
        for lower, upper in zip(groups, groups[1:]):
            for u in upper:
                direct[u].update(lower)
        for g in groups:
            for n in g:
                direct.setdefault(n, set())
    if not direct:
        raise LayeringError("README.md Layout states no order (indented lines such as "
                            "'    util <- core')")
    below = {}
    for area in direct:
        seen, todo = set(), list(direct[area])
        while todo:
            a = todo.pop()
            if a not in seen:
                seen.add(a)
                todo.extend(direct.get(a, ()))
        if area in seen:
            raise LayeringError("README.md Layout: the order goes round through %s" % area)
        below[area] = seen
    return below


def source_files(top=TOP):
    for root in ("lib", "app"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(top, root)):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), top).replace(os.sep, "/")


def resolve(top, src, quote, name):
    """The included file relative to the top; "" for a system header; None when not found."""
    candidates = []
    if name.startswith("vornet/"):
        # The installed and staged form of the public headers: <vornet/util/str.hpp>.
        candidates.append("lib/" + name[len("vornet/"):])
    elif quote == "<":
        return ""
    else:
        # As the compiler looks: beside the including file, then in lib/.
        candidates.append(os.path.join(os.path.dirname(src), name))
        candidates.append("lib/" + name)
    for c in candidates:
        c = os.path.normpath(c).replace(os.sep, "/")
        if os.path.isfile(os.path.join(top, c)):
            return c
    return None


def read_includes(top=TOP):
    out = []
    for src in source_files(top):
        with open(os.path.join(top, src), encoding="utf-8", errors="replace") as f:
            for number, text in enumerate(f, 1):
                m = INCLUDE.match(text)
                if m is None:
                    continue
                target = resolve(top, src, m.group(1), m.group(2))
                if target != "":
                    out.append(Include(src, number, m.group(2), target))
    return out


def public_headers(includes):
    """The umbrella header and every header it includes."""
    return {UMBRELLA} | {i.target for i in includes if i.src == UMBRELLA and i.target}


def read_link_table(top=TOP):
    """cmake/areas.cmake: the areas each area links, with the line that says so."""
    path = os.path.join(top, "cmake", "areas.cmake")
    uses = {}
    if not os.path.isfile(path):
        return uses
    with open(path, encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            m = re.match(r"\s*set\(VN_USES_([a-z0-9_]+)((?:\s+[a-z0-9_]+)*)\s*\)", text)
            if m:
                uses[m.group(1)] = (number, m.group(2).split())
    return uses


def read_allow_list(top=TOP):
    """{(including file, included file): reason} from tests/layering_allowed.txt."""
    path = os.path.join(top, ALLOW_LIST)
    allowed = {}
    if not os.path.isfile(path):
        return allowed
    with open(path, encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            text = text.strip()
            if not text or text.startswith("#"):
                continue
            fields = text.split(None, 2)
            if len(fields) < 3:
                raise LayeringError("%s:%d: a line is 'INCLUDING INCLUDED REASON', not %r"
                                    % (ALLOW_LIST, number, text))
            allowed[(fields[0], fields[1])] = fields[2]
    return allowed


def order_problem(src_area, dst_area, below):
    """Why an include from a file of src_area of a header of dst_area goes against the order;
    None when it does not."""
    if dst_area is None:
        return "a file outside lib/ and app/"
    if src_area == "" or dst_area == "":
        return ("a file directly in lib/ belongs to no area (only the umbrella, lib/vornet.hpp "
                "and lib/vornet.cpp, stands there)")
    for area in (src_area, dst_area):
        if area not in below and area != "vornet":
            return "%s is an area that README.md's order does not name" % area
    if src_area in (dst_area, "vornet"):
        return None
    if dst_area == "vornet":
        return None if src_area == "app" else "the umbrella header sits above every area of lib/"
    if dst_area not in below[src_area]:
        return "%s does not build on %s" % (src_area, dst_area)
    return None


def problems_of(includes, below):
    """Every include that breaks a rule, as Problems."""
    public = public_headers(includes)
    out = []
    for inc in includes:
        src_area, where = area_of(inc.src), (inc.src, inc.line)
        if inc.target is None:
            out.append(Problem("found", *where, inc.spelled, "no such file in lib/ or app/"))
            continue
        dst_area = area_of(inc.target)
        why = order_problem(src_area, dst_area, below)
        if why:
            out.append(Problem("order", *where, inc.target, why))
        if is_area_private(inc.target) and dst_area != src_area:
            out.append(Problem("private", *where, inc.target, "a private header of %s" % dst_area))
        if (inc.src in public or src_area == "app") and inc.target not in public \
                and dst_area != "app":
            what = "a public header" if inc.src in public else "app/"
            out.append(Problem("public", *where, inc.target,
                               "%s includes a header private to the library" % what))
    return out


def check(top=TOP):
    """(problems no entry allows, problems the allow-list allows, stale allow-list entries,
    link-table problems)."""
    below = read_order(top)
    allowed = read_allow_list(top)
    found = problems_of(read_includes(top), below)
    broken = [p for p in found if (p.src, p.target) not in allowed]
    excused = [p for p in found if (p.src, p.target) in allowed]
    used = {(p.src, p.target) for p in excused}
    stale = sorted(k for k in allowed if k not in used)
    # An area may link one it does not build on only while an allowed include needs it.
    needed = {(area_of(p.src), area_of(p.target)) for p in excused if p.rule == "order"}
    links = []
    for area, (number, uses) in sorted(read_link_table(top).items()):
        for used_area in uses:
            if used_area not in below.get(area, ()) and (area, used_area) not in needed:
                links.append(Problem("links", "cmake/areas.cmake", number, used_area,
                                     "%s links %s, which it does not build on" %
                                     (area, used_area)))
    return broken, excused, stale, links


def describe(p):
    if p.rule == "links":
        return "%s:%s: %s [%s]" % (p.src, p.line, p.why, p.rule)
    return "%s:%s: includes %s: %s [%s]" % (p.src, p.line, p.target, p.why, p.rule)


def graph(top=TOP, listing=False, out=sys.stdout):
    """Prints how many includes go from each area's files to each other area's headers. A
    tree whose README.md states no order (an older one) is measured by this tree's order."""
    includes = read_includes(top)
    order_from = top
    try:
        below = read_order(top)
    except LayeringError:
        order_from, below = TOP, read_order(TOP)
    against = {(p.src, p.line) for p in problems_of(includes, below) if p.rule == "order"}
    counts = collections.Counter()
    lines = collections.defaultdict(list)
    for inc in includes:
        a, b = area_of(inc.src), area_of(inc.target) if inc.target else None
        if b is None or a == b or "vornet" in (a, b):
            continue
        counts[(a, b)] += 1
        lines[(a, b)].append(inc)
    rank = {a: len(b) for a, b in below.items()}
    out.write("#includes from one area's files of another area's headers (lib/, app/; \"lib\" "
              "stands for files directly in lib/);\n")
    out.write("'against' marks those against the order in %s README.md's Layout\n"
              % ("its" if order_from == top else "this script's tree's"))
    for (a, b) in sorted(counts, key=lambda k: (rank.get(k[0], 99), k[0], -counts[k], k[1])):
        bad = any((i.src, i.line) in against for i in lines[(a, b)])
        out.write("  %-5s -> %-5s %4d%s\n" % (a or "lib", b or "lib", counts[(a, b)],
                                               "  against" if bad else ""))
        if listing:
            for i in lines[(a, b)]:
                out.write("        %s:%d %s\n" % (i.src, i.line, i.target))


def main(argv):
    try:
        return run(argv)
    except LayeringError as e:
        sys.stderr.write("layering: %s\n" % e)
        return 2


def run(argv):
    if len(argv) >= 2 and argv[1] == "graph":
        args, top, listing = argv[2:], TOP, False
        while args:
            if args[0] == "--list":
                listing, args = True, args[1:]
            elif args[0] == "--top" and len(args) > 1:
                top, args = os.path.abspath(args[1]), args[2:]
            else:
                sys.stderr.write(__doc__)
                return 2
        graph(top, listing)
        return 0
    if len(argv) == 2 and argv[1] == "check":
        broken, excused, stale, links = check()
        reasons = read_allow_list()
        for p in excused:
            print("allowed for now: %s (%s)" % (describe(p), reasons[(p.src, p.target)]))
        for p in broken + links:
            print(describe(p))
        for src, target in stale:
            print("%s: %s %s: breaks no rule any more: delete the line" %
                  (ALLOW_LIST, src, target))
        print("layering: %d broken, %d allowed for now (%s), %d stale" %
              (len(broken) + len(links), len(excused), ALLOW_LIST, len(stale)))
        return 1 if broken or links or stale else 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
