; The per-user Windows installer of Pellix: no administrator rights, installs into the user's programs
; folder, registers the pellix: and quorvane: link schemes for this user only (HKCU\Software\Classes), and
; an uninstaller that takes all of it away again.
;
;   makensis -DBUNDLE_DIR=<folder holding pellix.exe> -DOUTFILE=<setup.exe> -DVERSION=<x.y.z> pellix.nsi
;
; Silent: setup.exe /S [/D=<folder>] and uninstall.exe /S.

; pellix.exe is a 64-bit program, and so is the installer (a 32-bit one would need WoW64).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!ifndef BUNDLE_DIR
  !error "BUNDLE_DIR must name the bundle to install"
!endif
!ifndef OUTFILE
  !define OUTFILE "pellix-setup.exe"
!endif
!ifndef VERSION
  !error "VERSION must give the version (CMake's PROJECT_VERSION)"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Pellix"

Name "Pellix"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Pellix"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; A scheme whose links Windows hands to pellix.exe as its one argument.
!macro RegisterScheme SCHEME DESCRIPTION
  WriteRegStr HKCU "Software\Classes\${SCHEME}" "" "${DESCRIPTION}"
  WriteRegStr HKCU "Software\Classes\${SCHEME}" "URL Protocol" ""
  WriteRegStr HKCU "Software\Classes\${SCHEME}\DefaultIcon" "" "$INSTDIR\pellix.exe,0"
  WriteRegStr HKCU "Software\Classes\${SCHEME}\shell\open\command" "" '"$INSTDIR\pellix.exe" "%1"'
!macroend

; Removes the scheme only while it still names this installation's program, so a scheme that another
; program has taken over since stays as it is.
!macro UnregisterScheme SCHEME
  ReadRegStr $0 HKCU "Software\Classes\${SCHEME}\shell\open\command" ""
  StrCmp $0 '"$INSTDIR\pellix.exe" "%1"' 0 +2
    DeleteRegKey HKCU "Software\Classes\${SCHEME}"
!macroend

Section "Pellix"
  ; A running Pellix of an earlier installation holds its files open: ask it to quit, in order.
  IfFileExists "$INSTDIR\pellix.exe" 0 +2
    ExecWait '"$INSTDIR\pellix.exe" --quit'
  SetOutPath "$INSTDIR"
  File /r "${BUNDLE_DIR}/*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  !insertmacro RegisterScheme "pellix" "URL:Pellix link"
  !insertmacro RegisterScheme "quorvane" "URL:Quorvane link"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Pellix"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Pellix"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\pellix.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  IfFileExists "$INSTDIR\pellix.exe" 0 +2
    ExecWait '"$INSTDIR\pellix.exe" --quit'
  !insertmacro UnregisterScheme "pellix"
  !insertmacro UnregisterScheme "quorvane"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; Only what the installer put there: the folder may have been chosen to be one that holds other files.
  Delete "$INSTDIR\pellix.exe"
  Delete "$INSTDIR\node.exe"
  RMDir /r "$INSTDIR\resources"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
