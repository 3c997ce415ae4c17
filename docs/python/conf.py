# SPDX-License-Identifier: MIT
# Sphinx: the reference of the Python package kdusb, from its docstrings
# (cmake/docs.cmake runs sphinx-build -W: a warning fails the build). The
# pages under api/ are written by docs/python/api_pages.py, one per public
# module, so that a new module appears by itself.
import os

import kdusb

project = "kdusb"
release = version = kdusb.__version__
copyright = "the KD-USB2 developers; MIT licence"
extensions = ["sphinx.ext.autodoc"]
exclude_patterns = []
templates_path = []
html_theme = "alabaster"
html_title = f"kdusb {version}: the Python package"
html_short_title = "kdusb"
html_static_path = []
html_last_updated_fmt = None
html_show_sourcelink = False
html_copy_source = False
html_show_sphinx = False
html_sidebars = {"**": ["about.html", "navigation.html", "searchbox.html"]}
html_theme_options = {
    "description": "The Python package of libKD_USB2",
    "extra_nav_links": {"The reference's overview (C, Python, kdusb)": "../index.html"},
    "show_powered_by": False,
}
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_preserve_defaults = True
autoclass_content = "both"
add_module_names = True
