const LOGO_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="200" height="200" viewBox="0 0 200 200">' +
  '<rect width="200" height="200" rx="44" fill="#0F6E56"/>' +
  '<rect x="54" y="46" width="92" height="118" rx="10" fill="#E1F5EE"/>' +
  '<rect x="54" y="46" width="14" height="118" rx="7" fill="#085041"/>' +
  '<path d="M82 76H132M82 96H132M82 116H112" stroke="#5DCAA5" stroke-width="5" stroke-linecap="round"/>' +
  '<circle cx="140" cy="140" r="34" fill="#D85A30"/>' +
  '<path d="M124 140L135 151L157 128" fill="none" stroke="#FAECE7" stroke-width="7" ' +
  'stroke-linecap="round" stroke-linejoin="round"/>' +
  "</svg>";

/** The application logo of the navigation rail, as a data URI. */
export const APP_LOGO = `data:image/svg+xml,${encodeURIComponent(LOGO_SVG)}`;
