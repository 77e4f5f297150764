@echo off
wpeinit
QVNDRClient.exe
