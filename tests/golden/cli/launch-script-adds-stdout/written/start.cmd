@echo off
setlocal DisableDelayedExpansion
fennock.exe -f ^"conf.json^" -v -s
