// Chromium only: a content script the background registers, at document_start
// and in every frame, for the sites the user has let navbridge see. It keeps
// the element of the last right-click a person made, so that "Submit this
// form in Internet Explorer" sends that field's form (Firefox tells the
// extension itself, with menus.getTargetElement). Registered before any of
// the page's scripts run, its capture listener on window sees each trusted
// contextmenu event first; events a page makes up (isTrusted false) do not
// count. It sends nothing anywhere.
if (!globalThis.navbridgeRightClick) {
  const state = { target: null };
  globalThis.navbridgeRightClick = state;
  window.addEventListener('contextmenu', (event) => {
    if (event.isTrusted) state.target = event.composedPath()[0] ?? event.target;
  }, true);
}
