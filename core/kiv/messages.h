#pragma once
// What the library tells the user when the service cannot be reached.

namespace kiv {

inline constexpr const char* kNoAnswer =
    "Служба quarlo не отвечает. Перезагрузите компьютер, если не поможет, переустановите приложение";
inline constexpr const char* kManagerUnavailable = "Служба quarlo недоступна. Перезагрузите компьютер";
inline constexpr const char* kNotInstalled = "Служба quarlo не установлена. Установите приложение заново";
inline constexpr const char* kStopped = "Служба quarlo остановлена. Перезагрузите компьютер";
inline constexpr const char* kWontStart = "Служба quarlo не запускается. Перезагрузите компьютер";

// The service's answer to a command it does not know (an older service).
inline constexpr const char* kUnknownCommand = "неизвестная команда";

}  // namespace kiv
