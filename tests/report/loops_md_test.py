"""usage: loops_md_test.py

loops.md as written from the fixed results (fixed_report.py)."""

import unittest

from fixed_report import Written, section


class LoopsMarkdown(Written):
    def test_loops_md_has_contents_and_shows_a_folded_function_once(self):
        text = self.read("loops.md")
        contents = section(text, "## Contents", "##")
        self.assertIn("- gcc: [tavik](#gcc-tavik), [tavik-ext](#gcc-tavik-ext)", contents)
        for target in ["gcc-tavik", "gcc-tavik-ext"]:
            self.assertIn(f'<a id="{target}"></a>', text)
        ext = text.split('<a id="gcc-tavik-ext"></a>')[1]
        self.assertIn("One function for `sum_abs`, `sum_absx` (folded by the linker).", ext)
        self.assertIn(
            "### absx Unroll: default: `sum_absx`\n\nThe same function as [`sum_abs`]"
            "(#gcc-tavik-ext-sum-abs) (folded by the linker)",
            ext,
        )
        self.assertIn('<a id="gcc-tavik-ext-sum-abs"></a>', ext)
        # Twelve measurements, one of them folded into another: eleven listings.
        self.assertEqual(ext.count("```") // 2, 11)


if __name__ == "__main__":
    unittest.main()
