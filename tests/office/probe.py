"""The package tests' probe (package/package_probe.py: openpyxl and zipfile), with
dates written as text so that date cells can be read back too.

  probe.py workbook FILE [SHEET] | document FILE | compare OLD NEW | testzip FILE
"""
import json
import os
import runpy
import sys

_dumps = json.dumps
json.dumps = lambda obj, **kw: _dumps(obj, default=str, **kw)
script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "package", "package_probe.py")
sys.argv = [script] + sys.argv[1:]
runpy.run_path(script, run_name="__main__")
