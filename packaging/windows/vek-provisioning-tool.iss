; Inno Setup script for the Windows installer (built on Windows; see packaging/README.md).
; The self-update runs it as: Vek_Provisioning_Tool_Update.exe /VERYSILENT /FORCECLOSEAPPLICATIONS /NORESTART

#define AppVersion GetEnv("VEK_VERSION")

[Setup]
AppId={{5E0C8E9A-4D51-4B8B-9D3C-2A7F1C6B9E42}
AppName=Vek Provisioning Tool
AppVersion={#AppVersion}
AppPublisher=Vek
DefaultDirName={localappdata}\Programs\Vek Provisioning Tool
DefaultGroupName=Vek Provisioning Tool
PrivilegesRequired=lowest
OutputBaseFilename=Vek_Provisioning_Tool_Setup_{#AppVersion}
SetupIconFile=..\..\assets\icon.ico
UninstallDisplayIcon={app}\vek-provisioning-tool.exe
Compression=lzma2
SolidCompression=yes
; Close a running tool (the update is started from it) and never reboot.
CloseApplications=force
RestartApplications=no

[Files]
; The windeployqt output folder: the program, Qt DLLs and plugins, assets\ and adb.exe.
Source: "..\..\dist\windows\*"; DestDir: "{app}"; Flags: recursesubdirs ignoreversion

[Icons]
Name: "{group}\Vek Provisioning Tool"; Filename: "{app}\vek-provisioning-tool.exe"
Name: "{userdesktop}\Vek Provisioning Tool"; Filename: "{app}\vek-provisioning-tool.exe"

[Run]
; Interactive installs offer to start the tool; silent updates start it again unconditionally.
Filename: "{app}\vek-provisioning-tool.exe"; Description: "Start Vek Provisioning Tool"; Flags: nowait postinstall skipifsilent
Filename: "{app}\vek-provisioning-tool.exe"; Flags: nowait; Check: WizardSilent
