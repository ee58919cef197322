"""Dependencies point one way: every #include of lib/ and app/, and the links of
cmake/areas.cmake, against the order written in README.md's Layout (scripts/layering.py holds
the rules). A failure names the file, the line, the header and the rule it breaks; an include
that may break one for now has a line in tests/layering_allowed.txt.

The checker itself is tried on small trees made for the purpose, one fault each, so that a
rule that silently stopped catching anything would fail here too.
"""
import os
import sys
import tempfile
import textwrap
import unittest

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(TOP, "scripts"))
import layering  # noqa: E402


class TreeFollowsTheOrder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broken, cls.excused, cls.stale, cls.links = layering.check(TOP)

    def report(self, lines, advice):
        if lines:
            self.fail("\n".join([""] + lines + [advice]))

    def test_every_include_keeps_the_rules(self):
        self.report([layering.describe(p) for p in self.broken],
                    "Mend them, or list a debt that must wait in %s with its reason."
                    % layering.ALLOW_LIST)

    def test_allow_list_holds_only_includes_that_break_a_rule(self):
        self.report(["%s %s" % k for k in self.stale],
                    "These lines of %s break no rule any more: delete them." % layering.ALLOW_LIST)

    def test_areas_link_only_what_they_build_on(self):
        self.report([layering.describe(p) for p in self.links],
                    "Drop them from the VN_USES lines of cmake/areas.cmake.")


class CheckerCatches(unittest.TestCase):
    """One fault per tree: the checker must name exactly it."""

    README = textwrap.dedent("""\
        # T

        ## Layout

        Arrows:

            util <- core <- {dns, http}
            http <- ws
            {dns, ws} <- app

        ## Next
        """)

    def tree(self, files, allowed=""):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        base = {
            "README.md": self.README,
            "lib/vornet.hpp": '#include "util/str.hpp"\n#include "core/mgr.hpp"\n'
                              '#include "http/handler.hpp"\n',
            "lib/util/str.hpp": "#include <cstddef>\n",
            "lib/util/internal.hpp": "",
            "lib/core/mgr.hpp": '#include "../util/str.hpp"\n',
            "lib/core/internal.hpp": "",
            "lib/core/mgr.cpp": '#include "core/mgr.hpp"\n#include "core/internal.hpp"\n',
            "lib/http/handler.hpp": '#include "../core/mgr.hpp"\n',
            "lib/http/client_internal.hpp": "",
            "lib/ws/frame.cpp": '#include "http/handler.hpp"\n',
            "lib/dns/resolve.hpp": '#include "../core/mgr.hpp"\n',
            "lib/dns/resolve.cpp": '#include "dns/resolve.hpp"\n',
            "app/main.cpp": '#include <vornet/http/handler.hpp>\n#include "relay.hpp"\n',
            "app/relay.hpp": "",
            "cmake/areas.cmake": "set(VN_USES_util)\nset(VN_USES_core util)\n"
                                 "set(VN_USES_ws util core http)\n",
            "tests/layering_allowed.txt": allowed,
        }
        base.update(files)
        for path, text in base.items():
            full = os.path.join(d.name, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        return d.name

    def faults(self, files, allowed=""):
        broken, excused, stale, links = layering.check(self.tree(files, allowed))
        return ([(p.src, p.target, p.rule) for p in broken + links],
                [(p.src, p.target) for p in excused], stale)

    def test_a_clean_tree_passes(self):
        self.assertEqual(self.faults({}), ([], [], []))

    def test_each_fault(self):
        cases = [
            ("an include up the order", {"lib/core/net.cpp": '#include "dns/resolve.hpp"\n'},
             [("lib/core/net.cpp", "lib/dns/resolve.hpp", "order")]),
            ("a relative include up the order",
             {"lib/util/x.hpp": '#include "../core/mgr.hpp"\n'},
             [("lib/util/x.hpp", "lib/core/mgr.hpp", "order")]),
            ("an include across, between areas that do not build on each other",
             {"lib/dns/x.cpp": '#include "http/handler.hpp"\n'},
             [("lib/dns/x.cpp", "lib/http/handler.hpp", "order")]),
            ("the umbrella from inside the library",
             {"lib/core/x.cpp": '#include "vornet.hpp"\n'},
             [("lib/core/x.cpp", "lib/vornet.hpp", "order")]),
            ("another area's internal.hpp, even one below",
             {"lib/http/x.cpp": '#include "core/internal.hpp"\n'},
             [("lib/http/x.cpp", "lib/core/internal.hpp", "private")]),
            ("another area's *_internal.hpp",
             {"lib/ws/x.cpp": '#include "http/client_internal.hpp"\n'},
             [("lib/ws/x.cpp", "lib/http/client_internal.hpp", "private")]),
            ("a public header including a private one",
             {"lib/http/handler.hpp": '#include "../core/mgr.hpp"\n#include "../util/x.hpp"\n',
              "lib/util/x.hpp": ""},
             [("lib/http/handler.hpp", "lib/util/x.hpp", "public")]),
            ("app including a header private to the library",
             {"app/x.cpp": '#include <vornet/ws/frame_parts.hpp>\n',
              "lib/ws/frame_parts.hpp": ""},
             [("app/x.cpp", "lib/ws/frame_parts.hpp", "public")]),
            ("an include of no file", {"lib/core/x.cpp": '#include "core/gone.hpp"\n'},
             [("lib/core/x.cpp", "core/gone.hpp", "found")]),
            ("an area the order does not name", {"lib/tls/x.cpp": '#include "util/str.hpp"\n'},
             [("lib/tls/x.cpp", "lib/util/str.hpp", "order")]),
            ("a link against the order", {"cmake/areas.cmake": "set(VN_USES_core util dns)\n"},
             [("cmake/areas.cmake", "dns", "links")]),
        ]
        for what, files, want in cases:
            with self.subTest(what):
                broken, _, _ = self.faults(files)
                self.assertEqual(broken, want)

    def test_the_allow_list_excuses_its_includes_and_their_links(self):
        files = {"lib/core/net.cpp": '#include "dns/resolve.hpp"\n',
                 "cmake/areas.cmake": "set(VN_USES_core util dns)\n"}
        allowed = "# debts\n\nlib/core/net.cpp lib/dns/resolve.hpp lookups not yet a hook\n"
        self.assertEqual(self.faults(files, allowed),
                         ([], [("lib/core/net.cpp", "lib/dns/resolve.hpp")], []))
        # Mended, but still listed: the line must go, and so must the link.
        broken, _, stale = self.faults({"cmake/areas.cmake": "set(VN_USES_core util dns)\n"},
                                       allowed)
        self.assertEqual(stale, [("lib/core/net.cpp", "lib/dns/resolve.hpp")])
        self.assertEqual(broken, [("cmake/areas.cmake", "dns", "links")])

    def test_an_order_that_goes_round_is_refused(self):
        self.README = self.README.replace("{dns, ws} <- app", "ws <- core")
        with self.assertRaisesRegex(layering.LayeringError, "goes round"):
            layering.check(self.tree({}))

    def test_a_readme_without_the_order_is_refused(self):
        self.README = "# T\n\n## Layout\n\nNo arrows.\n"
        with self.assertRaisesRegex(layering.LayeringError, "states no order"):
            layering.check(self.tree({}))


if __name__ == "__main__":
    unittest.main(verbosity=2)
