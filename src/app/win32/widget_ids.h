// The control ids of the main window's and the dialogs' children. Each child
// is known by its role (statusLabel, modeCombo); its id is how a window finds
// it, and how a test drives it from outside.
#pragma once

namespace orvo::widget_id {

// Main window "Orvo Tunnel".
inline constexpr int titleLabel = 101;
inline constexpr int configureButton = 102;
inline constexpr int connectButton = 103;
inline constexpr int statusLabel = 104;
inline constexpr int exitButton = 105;

// Settings dialog "WireGuard Settings".
inline constexpr int privateKeyLabel = 201;
inline constexpr int privateKeyEdit = 202;
inline constexpr int publicKeyLabel = 203;
inline constexpr int publicKeyEdit = 204;
inline constexpr int endpointLabel = 205;
inline constexpr int endpointEdit = 206;
inline constexpr int tunnelIPLabel = 207;
inline constexpr int tunnelIPEdit = 208;
inline constexpr int serverIPLabel = 209;
inline constexpr int sshServerIP = 210;
inline constexpr int serverPortLabel = 211;
inline constexpr int sshServerPort = 212;
inline constexpr int modeCombo = 213;
inline constexpr int saveButton = 214;

// Login dialog "SSH Login".
inline constexpr int usernameLabel = 301;
inline constexpr int usernameEdit = 302;
inline constexpr int passwordLabel = 303;
inline constexpr int passwordEdit = 304;
inline constexpr int loginButton = 305;

}  // namespace orvo::widget_id
