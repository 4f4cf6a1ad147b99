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

// A form of labelled controls, `pairsPerRow` side by side, top to bottom.
class FormRows {
 public:
  explicit FormRows(Gtk::Grid& form, int pairsPerRow = 1);
  void add(const char* label, Gtk::Widget& widget);
  // A widget across the whole form, such as a note, on a row of its own.
  void addWide(Gtk::Widget& widget);
  // A widget under the first controls, such as a button, on a row of its own.
  void addUnder(Gtk::Widget& widget);

 private:
  void endRow();

  Gtk::Grid& _form;
  const int _pairsPerRow;
  int _row = 0, _pair = 0;
};

template <size_t N>
Glib::RefPtr<Gtk::StringList> stringList(const char* const (&items)[N]) {
  return Gtk::StringList::create(std::vector<Glib::ustring>(std::begin(items), std::end(items)));
}
