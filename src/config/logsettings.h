#pragma once

#include <QtGlobal>

/**
 * Keys and defaults of the group "logging" of the system configuration
 * file, read by FileLogger. The key table (SettingsKeys) lists them with
 * the rest of that file.
 */
namespace LogSettings {
inline constexpr char Group[] = "logging";
inline constexpr char FileNameKey[] = "fileName";
inline constexpr char MaxSizeKey[] = "maxSize";
inline constexpr char MaxBackupsKey[] = "maxBackups";
inline constexpr char MsgFormatKey[] = "msgFormat";
inline constexpr char TimestampFormatKey[] = "timestampFormat";
inline constexpr char MinLevelKey[] = "minLevel";
inline constexpr char BufferSizeKey[] = "bufferSize";

inline constexpr char DefaultFileName[] = "";
inline constexpr qint64 DefaultMaxSize = 1000000;
inline constexpr int DefaultMaxBackups = 2;
inline constexpr char DefaultMsgFormat[] = "{timestamp} {type} {msg}";
inline constexpr char DefaultTimestampFormat[] = "yyyy-MM-dd hh:mm:ss.zzz";
/** Above every message type: nothing reaches the file until the configuration lowers it. */
inline constexpr int DefaultMinLevel = 5;
inline constexpr int DefaultBufferSize = 100;
} // namespace LogSettings
