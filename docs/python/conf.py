# The Python reference: autodoc over the package vessik_speech (docs/build.py puts python/ on
# the path and names the library it loads).
import vessik_speech

project = "vessik_speech"
author = "Vessik"
copyright = "2026 Vessik"
version = release = vessik_speech.__version__
extensions = ["sphinx.ext.autodoc"]
autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "show-inheritance": True}
autodoc_typehints = "description"
html_theme = "alabaster"
html_theme_options = {"nosidebar": False}
html_show_sourcelink = False
html_copy_source = False
templates_path = []
exclude_patterns = []
