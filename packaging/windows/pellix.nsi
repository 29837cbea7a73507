; The per-user Windows installer of Pellix: no administrator rights, installs into the user's programs
; folder, registers the pellix: and quorvane: link schemes for this user only (HKCU\Software\Classes), makes
; a Start-menu shortcut that carries Pellix's AppUserModelID, offers to run Pellix on its last page, and an
; uninstaller that takes all of it away again, with what Pellix wrote.
;
;   makensis -DBUNDLE_DIR=<folder holding pellix.exe> -DOUTFILE=<setup.exe> -DVERSION=<x.y.z>
;            -DLANGUAGES=<installer_languages.nsh> [-DICON=<pellix.ico>] [-DAPP_USER_MODEL_ID=<id>] [-DPUBLISHER=<name>]
;            [-DSIGN_COMMAND=<command signing the file "%1">] pellix.nsi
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
!ifndef APP_USER_MODEL_ID
  !define APP_USER_MODEL_ID "app.pellix.Pellix"
!endif
!ifndef PUBLISHER
  !define PUBLISHER "Pellix"
!endif
; Signing: the uninstaller as makensis makes it (it is stored signed and written as it is at install time),
; and the installer once written. A command that fails fails the build.
!ifdef SIGN_COMMAND
  !uninstfinalize '${SIGN_COMMAND}' = 0
  !finalize '${SIGN_COMMAND}' = 0
!endif

!include "MUI2.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Pellix"

Name "Pellix"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Pellix"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow

!define SHORTCUT "$SMPROGRAMS\Pellix.lnk"

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_FINISHPAGE_RUN "$INSTDIR\pellix.exe"
!define MUI_FINISHPAGE_RUN_TEXT "$(RUN_PELLIX)"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; The languages of Pellix's catalogues (po/LINGUAS), English first, and the installer's texts in each
; (LANGUAGES, made from po/ by installer_languages.py); the installer speaks the user's display language when it
; is one of them, else English.
!include "${LANGUAGES}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Pellix"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "Pellix installer"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Pellix"

; Gives the shortcut $0 the AppUserModelID $1 (System.AppUserModel.ID), through the shell link's property
; store: the id pellix.exe gives its process, so that Windows shows notifications and the taskbar entry
; under Pellix's name and icon. A failure leaves a plain shortcut.
Function SetShortcutAppUserModelId
  ; CLSID_ShellLink, IID_IShellLinkW
  System::Call 'ole32::CoCreateInstance(g "{00021401-0000-0000-C000-000000000046}", p 0, i 1, g "{000214F9-0000-0000-C000-000000000046}", *p .r2) i .r9'
  IntCmp $9 0 0 done done
  ; IPersistFile: Load (5) the shortcut read-write, Save (6) it again.
  System::Call '$2->0(g "{0000010b-0000-0000-C000-000000000046}", *p .r3) i .r9'
  IntCmp $9 0 0 release_link release_link
  System::Call '$3->5(w r0, i 2) i .r9'
  IntCmp $9 0 0 release_file release_file
  ; IPropertyStore: SetValue (6) with PKEY_AppUserModel_ID and a VT_LPWSTR (31) value, then Commit (7).
  System::Call '$2->0(g "{886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}", *p .r4) i .r9'
  IntCmp $9 0 0 release_file release_file
  System::Call '*(g "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}", i 5) p .r5'
  System::Call '*(&i2 31, &i2 0, &i2 0, &i2 0, w r1, p 0) p .r6'
  System::Call '$4->6(p r5, p r6) i .r9'
  System::Call '$4->7() i .r9'
  System::Call '$3->6(p 0, i 1) i .r9'
  System::Free $5
  System::Free $6
  System::Call '$4->2()'
release_file:
  System::Call '$3->2()'
release_link:
  System::Call '$2->2()'
done:
FunctionEnd

; The command Windows runs for a link: it puts the link's text in place of %1 as it is, quotes and spaces
; included. pellix.exe takes everything after --single-argument as the one link, so no text can add an
; option or a second link (a quoted "%1" would not do: a quote inside the link ends it).
!define LINK_COMMAND '"$INSTDIR\pellix.exe" --single-argument %1'
; The command of earlier installers, which let Windows split the link.
!define OLD_LINK_COMMAND '"$INSTDIR\pellix.exe" "%1"'

; A scheme whose links Windows hands to pellix.exe as its one argument.
!macro RegisterScheme SCHEME DESCRIPTION
  WriteRegStr HKCU "Software\Classes\${SCHEME}" "" "${DESCRIPTION}"
  WriteRegStr HKCU "Software\Classes\${SCHEME}" "URL Protocol" ""
  WriteRegStr HKCU "Software\Classes\${SCHEME}\DefaultIcon" "" "$INSTDIR\pellix.exe,0"
  WriteRegStr HKCU "Software\Classes\${SCHEME}\shell\open\command" "" '${LINK_COMMAND}'
!macroend

; Removes the scheme only while it still names this installation's program, with this command or the one of
; an earlier installer, so a scheme that another program has taken over since stays as it is.
!macro UnregisterScheme SCHEME
  ReadRegStr $0 HKCU "Software\Classes\${SCHEME}\shell\open\command" ""
  StrCmp $0 '${LINK_COMMAND}' +2
  StrCmp $0 '${OLD_LINK_COMMAND}' 0 +2
    DeleteRegKey HKCU "Software\Classes\${SCHEME}"
!macroend

; RegisterLinkSchemes and UnregisterLinkSchemes: the macros above for each scheme of the build's one list
; (LINK_SCHEMES, made from cmake/LinkSchemes.cmake).
!include "${LINK_SCHEMES}"

Section "Pellix"
  ; A running Pellix of an earlier installation holds its files open: ask it to quit, in order; --quit
  ; returns once that Pellix has ended.
  IfFileExists "$INSTDIR\pellix.exe" 0 +2
    ExecWait '"$INSTDIR\pellix.exe" --quit'
  SetOutPath "$INSTDIR"
  File /r "${BUNDLE_DIR}/*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "${SHORTCUT}" "$INSTDIR\pellix.exe" "" "$INSTDIR\pellix.exe" 0
  StrCpy $0 "${SHORTCUT}"
  StrCpy $1 "${APP_USER_MODEL_ID}"
  Call SetShortcutAppUserModelId

  !insertmacro RegisterLinkSchemes

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Pellix"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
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
  !insertmacro UnregisterLinkSchemes
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "${SHORTCUT}"
  ; What the installer put there, and what Pellix and its server wrote beside it (the server runs in
  ; resources\app; a log beside the runtime), but nothing else: the folder may have been chosen to be one
  ; that holds other files.
  Delete "$INSTDIR\pellix.exe"
  Delete "$INSTDIR\pellix.com"
  Delete "$INSTDIR\node.exe"
  Delete "$INSTDIR\*.log"
  RMDir /r "$INSTDIR\resources"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ; Pellix's own folder of this user: its logs, which hold every link it took.
  RMDir /r "$LOCALAPPDATA\Pellix"
SectionEnd
