; The Windows installer of marvik, for NSIS 3 (makensis).  tools/windows-installer compiles it with
; these defined:
;   VERSION        the project's version, as 0.1.0
;   HOLDER         the copyright holder of LICENSE, the publisher that Windows shows
;   COPYRIGHT      the copyright notice of LICENSE
;   OUT_FILE       the installer to write
;   TREE_32        the 32-bit program's build tree: marvik.exe and the documents of its zip
;   TREE_64        the same for the 64-bit program
;   DOCUMENTS_32   a script of File lines, one for each document of TREE_32
;   DOCUMENTS_64   the same for TREE_64
;   REMOVE_DOCUMENTS  a script of Delete lines, one for each document, for the uninstaller
;
; It installs for the user who runs it, with no administrator rights: the 64-bit program on 64-bit
; Windows and the 32-bit one elsewhere, each with its documents, a shortcut in the Send To menu,
; the manual and the README in the Start menu, and an uninstaller under the user's installed
; programs, which removes each of them again.
Unicode true
RequestExecutionLevel user
ManifestDPIAware true
; No file time goes into the installer, and the compression is solid LZMA alone, so that one
; source and one pair of programs always give the same bytes.
SetDateSave off
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include x64.nsh
!include FileFunc.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\marvik"

Name "marvik ${VERSION}"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\marvik"
; A new version goes where the last one went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "marvik ${VERSION}"

; The installer's own version resource.
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "marvik"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "marvik ${VERSION} installer"
VIAddVersionKey /LANG=1033 "CompanyName" "${HOLDER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${COPYRIGHT}"

; The language chosen at installation is kept in the uninstall key, which the uninstaller reads
; and removes.
!define MUI_LANGDLL_REGISTRY_ROOT HKCU
!define MUI_LANGDLL_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MUI_LANGDLL_REGISTRY_VALUENAME "Installer Language"
; The question of the language is asked before a language is chosen, so in both.
!define MUI_LANGDLL_WINDOWTITLE "marvik ${VERSION}"
!define MUI_LANGDLL_INFO "Vyberte jazyk instalace. / Please select a language."
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\$(readme_file)"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${TREE_64}/LICENSE.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Czech"

; The shortcuts in the Start menu are named in the language of the installation; the uninstaller
; removes the names of both languages, whichever it was.
!define MANUAL_ENGLISH "marvik manual"
!define MANUAL_CZECH "Příručka k marviku"
!define README_ENGLISH "marvik README"
!define README_CZECH "marvik – čti mě"
!macro remove_start_menu_shortcuts
    Delete "$SMPROGRAMS\marvik\${MANUAL_ENGLISH}.lnk"
    Delete "$SMPROGRAMS\marvik\${MANUAL_CZECH}.lnk"
    Delete "$SMPROGRAMS\marvik\${README_ENGLISH}.lnk"
    Delete "$SMPROGRAMS\marvik\${README_CZECH}.lnk"
!macroend
LangString manual_shortcut ${LANG_ENGLISH} "${MANUAL_ENGLISH}"
LangString manual_shortcut ${LANG_CZECH} "${MANUAL_CZECH}"
LangString readme_shortcut ${LANG_ENGLISH} "${README_ENGLISH}"
LangString readme_shortcut ${LANG_CZECH} "${README_CZECH}"
; Each opens the document of the installation's language.
LangString manual_file ${LANG_ENGLISH} "${MANUAL_ENGLISH_FILE}"
LangString manual_file ${LANG_CZECH} "${MANUAL_CZECH_FILE}"
LangString readme_file ${LANG_ENGLISH} "${README_ENGLISH_FILE}"
LangString readme_file ${LANG_CZECH} "${README_CZECH_FILE}"
LangString send_to_description ${LANG_ENGLISH} "Converts escaped Czech text into Windows-1250"
LangString send_to_description ${LANG_CZECH} "Převede český text psaný v ASCII do Windows-1250"

Function .onInit
    !insertmacro MUI_LANGDLL_DISPLAY
FunctionEnd

Function un.onInit
    !insertmacro MUI_UNGETLANGUAGE
FunctionEnd

Section
    SetOutPath "$INSTDIR"
    ; 64-bit Windows runs the 64-bit program, which has the AVX-512 kernel besides.
    ${If} ${RunningX64}
        File "/oname=marvik.exe" "${TREE_64}/marvik.exe"
        !include "${DOCUMENTS_64}"
    ${Else}
        File "/oname=marvik.exe" "${TREE_32}/marvik.exe"
        !include "${DOCUMENTS_32}"
    ${EndIf}
    WriteUninstaller "$INSTDIR\uninstall.exe"

    ; Files sent to marvik from Explorer's Send To menu become its arguments; it then has a
    ; console window of its own, which shows its progress and waits for Enter at the end.
    CreateShortcut "$SENDTO\marvik.lnk" "$INSTDIR\marvik.exe" "" "" "" SW_SHOWNORMAL "" \
        "$(send_to_description)"
    CreateDirectory "$SMPROGRAMS\marvik"
    ; An installation over one in the other language replaces its shortcuts.
    !insertmacro remove_start_menu_shortcuts
    CreateShortcut "$SMPROGRAMS\marvik\$(manual_shortcut).lnk" "$INSTDIR\$(manual_file)"
    CreateShortcut "$SMPROGRAMS\marvik\$(readme_shortcut).lnk" "$INSTDIR\$(readme_file)"

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "marvik"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${HOLDER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ; What the folder holds, in KiB, which Windows shows as the program's size.
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
    Delete "$SENDTO\marvik.lnk"
    !insertmacro remove_start_menu_shortcuts
    RMDir "$SMPROGRAMS\marvik"

    ; Each file by its name, and the folders only when they are then empty, so that nothing that
    ; the user put there goes with them.
    Delete "$INSTDIR\marvik.exe"
    !include "${REMOVE_DOCUMENTS}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    ; The user's own program folder is made by the first program installed in it.
    ${If} "$INSTDIR" == "$LOCALAPPDATA\Programs\marvik"
        RMDir "$LOCALAPPDATA\Programs"
    ${EndIf}

    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
