#pragma once

// What a tablet itself answers to the commands the tool sends it, shared by the fake adb and the
// fake tablet so that both hand the tool the same device texts. How adb wraps them (channels,
// line ends, exit codes, its own complaints) is each fake's business.

#include <QString>
#include <optional>

namespace vek::test::device {

struct Answer {
  QString out;
  QString err;
  int code = 0;
};

// `dpm set-device-owner {component}` on Android 7 and later, by how the tablet takes it:
// "success" | "admin_only" | "accounts" | "already_owner" | "unknown_admin" (the receiver's app
// is not installed).
inline Answer dpm_answer(const QString& mode, const QString& component) {
  const QString info = QStringLiteral("ComponentInfo{%1}").arg(component);
  const QString trace = QStringLiteral(
      "\tat android.os.Parcel.createExceptionOrNull(Parcel.java:2425)\n"
      "\tat android.os.Parcel.createException(Parcel.java:2409)\n"
      "\tat android.os.Parcel.readException(Parcel.java:2392)\n"
      "\tat android.os.Parcel.readException(Parcel.java:2334)\n"
      "\tat android.app.admin.IDevicePolicyManager$Stub$Proxy.setDeviceOwner"
      "(IDevicePolicyManager.java:8546)\n"
      "\tat com.android.commands.dpm.Dpm.runSetDeviceOwner(Dpm.java:205)\n"
      "\tat com.android.commands.dpm.Dpm.onRun(Dpm.java:115)\n"
      "\tat com.android.internal.os.BaseCommand.run(BaseCommand.java:60)\n"
      "\tat com.android.commands.dpm.Dpm.main(Dpm.java:41)\n"
      "\tat com.android.internal.os.RuntimeInit.nativeFinishInit(Native Method)\n"
      "\tat com.android.internal.os.RuntimeInit.main(RuntimeInit.java:399)\n");
  if (mode == QLatin1String("success")) {
    return {QStringLiteral("Success: Device owner set to package %1\n"
                           "Active admin set to component {%2}\n")
                .arg(info, component),
            {},
            0};
  }
  if (mode == QLatin1String("admin_only"))
    return {QStringLiteral("Active admin set to component {%1}\n").arg(component), {}, 0};
  if (mode == QLatin1String("accounts")) {
    return {{},
            QStringLiteral("java.lang.IllegalStateException: Not allowed to set the device owner "
                           "because there are already some accounts on the device\n") +
                trace,
            255};
  }
  if (mode == QLatin1String("already_owner")) {
    return {{},
            QStringLiteral("java.lang.IllegalStateException: Trying to set the device owner, but "
                           "device owner is already set.\n") +
                trace,
            255};
  }
  if (mode == QLatin1String("unknown_admin")) {
    return {{},
            QStringLiteral(
                "usage: dpm [subcommand] [options]\n"
                "usage: dpm set-active-admin [ --user <USER_ID> | current ] <COMPONENT>\n"
                "usage: dpm set-device-owner [ --user <USER_ID> | current *EXPERIMENTAL* ] "
                "[ --name <NAME> ] <COMPONENT>\n"
                "usage: dpm set-profile-owner [ --user <USER_ID> | current ] [ --name <NAME> ] "
                "<COMPONENT>\n"
                "usage: dpm remove-active-admin [ --user <USER_ID> | current ] [ --name <NAME> ] "
                "<COMPONENT>\n\n"
                "dpm set-active-admin: Sets the given component as active admin for an existing "
                "user.\n\n"
                "dpm set-device-owner: Sets the given component as active admin, and its package "
                "as device owner.\n\n"
                "dpm set-profile-owner: Sets the given component as active admin and profile "
                "owner for an existing user.\n\n"
                "dpm remove-active-admin: Disables an active admin, the admin must have declared "
                "android:testOnly in the application in its manifest. This will also remove "
                "device and profile owners.\n\n"
                "Error: Unknown admin: %1\n")
                .arg(info),
            0};
  }
  return {{}, QStringLiteral("Error: unknown dpm mode %1\n").arg(mode), 1};
}

// `dumpsys device_policy` as Android 10 and later print it, with the device owner's block when
// there is one (`owner` as "package/receiver").
inline QString device_policy_dump(const std::optional<QString>& owner) {
  QString text = QStringLiteral(
      "Current Device Policy Manager state:\n"
      "  Immutable state:\n"
      "    mHasFeature=true\n"
      "    mIsWatch=false\n"
      "    mIsAutomotive=false\n"
      "    mHasTelephonyFeature=false\n"
      "    mSafetyChecker=null\n");
  if (owner) {
    text += QStringLiteral(
                "  Device Owner: \n"
                "    admin=ComponentInfo{%1}\n"
                "    name=\n"
                "    package=%2\n"
                "    isOrganizationOwnedDevice=true\n"
                "    User ID: 0\n\n")
                .arg(*owner, owner->section(QLatin1Char('/'), 0, 0));
  }
  text += QStringLiteral(
      "  Enabled Device Admins (User 0, provisioningState: 3):\n"
      "  Stay on in PC:false\n");
  return text;
}

// `stat -c %s` on a path that is not there, as toybox says it.
inline QString stat_missing(const QString& path) {
  return QStringLiteral("stat: '%1': No such file or directory\n").arg(path);
}

// A command the tablet's shell does not have.
inline QString not_found(const QString& command, bool before_android_7) {
  return before_android_7
             ? QStringLiteral("/system/bin/sh: %1: not found\n").arg(command)
             : QStringLiteral("/system/bin/sh: %1: inaccessible or not found\n").arg(command);
}

// Before Android 7 `adb shell` runs the command on a terminal: both channels arrive as one, in
// the order written, with CR LF line ends, and the exit code is lost.
inline QString terminal_text(const QString& out, const QString& err) {
  QString text = out + err;
  text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  return text;
}

}  // namespace vek::test::device
