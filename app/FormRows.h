#pragma once
// The window's forms: labelled rows whose labels are also the controls'
// names for screen readers (and for the end-to-end tests that find them).

#include <gtkmm.h>

#include <iterator>
#include <vector>

// Gives `widget` the accessible name `accessible`.
void nameForScreenReaders(Gtk::Widget& widget, const char* accessible);

// A label's accessible name is its text; one whose words change is found
// by the name of a box around it.
Gtk::Box& named(Gtk::Label& label, const char* accessible);

// A form of labelled rows, top to bottom.
class FormRows {
 public:
  explicit FormRows(Gtk::Grid& form);
  void add(const char* label, Gtk::Widget& widget);
  // A widget across both columns, such as a note or a button.
  void addWide(Gtk::Widget& widget);
  // A widget under the controls, such as a button.
  void addUnder(Gtk::Widget& widget);

 private:
  Gtk::Grid& _form;
  int _row = 0;
};

template <size_t N>
Glib::RefPtr<Gtk::StringList> stringList(const char* const (&items)[N]) {
  return Gtk::StringList::create(std::vector<Glib::ustring>(std::begin(items), std::end(items)));
}
