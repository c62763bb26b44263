// The one inline style attribute value that the phone server's policy allows
// besides those of index.html (its hash ends the policy's attribute list in
// src/remote/server/web.cpp). The pages style through classes and React's
// style objects (set through the DOM, not markup), so none is needed.
export const PHONE_STYLE_ATTRIBUTE = '';
