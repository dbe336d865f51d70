"""usage: chart_test.py

The chart as drawn from the fixed results (fixed_report.py)."""

import os
import unittest
import xml.etree.ElementTree as ElementTree

from fixed_report import Written, png_size


class Chart(Written):
    with_chart = True

    def test_chart_is_an_image_of_sensible_size_with_the_spread_marked(self):
        width, height = png_size(os.path.join(self.folder.name, "report.png"))
        self.assertTrue(800 <= width <= 4000 and 400 <= height <= 4000, (width, height))
        root = ElementTree.parse(os.path.join(self.folder.name, "report.svg")).getroot()
        self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
        self.assertIn("<pattern", self.read("report.svg"))
        self.assertIn("hatched: runs spread by more than 3%", self.read("report.svg"))


if __name__ == "__main__":
    unittest.main()
