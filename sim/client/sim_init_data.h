// SPDX-License-Identifier: Apache-2.0
// Copyright The corvane authors

// Editing the init data document that the simulated client writes into the slot: set one
// element among the children of app_init_data or of its global_preferences, replacing the
// element of that name or adding it before the container's end tag. Works on the text, so a
// template keeps everything else byte for byte.
#pragma once

#include <string>

// '&', '<', '>', '"' and '\'' as entity references.
std::string sim_xml_escape(const std::string& s);

// Sets <name>value</name> (value already escaped) among the direct children of the root
// app_init_data. "" or an error text (no root, or no end tag).
std::string sim_set_init_element(std::string& doc, const std::string& name,
                                 const std::string& value);
// The same inside the root's global_preferences (its direct children, so venue sections are
// left alone); the element global_preferences is added when missing.
std::string sim_set_pref_element(std::string& doc, const std::string& name,
                                 const std::string& value);
// Text of the direct child `name` of app_init_data (or of its global_preferences with
// `in_prefs`), unescaped for the five entities; false when absent.
bool sim_get_element(const std::string& doc, const std::string& name, bool in_prefs,
                     std::string& value);
