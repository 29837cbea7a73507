#!/bin/sh
# Makes the Wine prefix named by WINEPREFIX for the tests: created, and reporting Windows 10, which Node.js
# 20 needs (under Wine's default version it exits with "only supported on Windows 8.1 ...").
set -e
wineboot --init
wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null
